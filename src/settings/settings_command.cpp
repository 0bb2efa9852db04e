/*
 * Checks the shape of the call's arguments before read_settings_value sees the member, and wraps
 * whichever failure comes first in one message that names both the key and the command.
 */
#include "settings/settings_command.h"

#include "settings/settings_reader.h"

namespace velloran {
namespace {

constexpr std::string_view command = "set_settings";
constexpr std::string_view key = "settings";

json::Error invalid_args(std::string_view reason) {
  return json::Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                     "`: " + std::string(reason)};
}

}  // namespace

json::Result<Settings> settings_from_value(const nlohmann::json& args) {
  // Bytes are turned away before the object check, which would otherwise report them as a missing
  // key.
  if (args.is_binary()) {
    return invalid_args("command " + std::string(command) + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
  }
  if (!args.is_object() || !args.contains(key)) {
    return invalid_args("command " + std::string(command) + " missing required key " + std::string(key));
  }
  auto result = read_settings_value(args.at(key));
  if (!result) return invalid_args(result.error().message);
  return result;
}

}  // namespace velloran
