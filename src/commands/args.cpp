/*
 * Gives a command typed access to its arguments by key. The getters fetch their value through
 * find, which settles missing keys, nulls and byte payloads, and then check the JSON type before
 * converting. A failure goes through fail, which throws ArgError naming the key and the command,
 * so a getter that returns has a usable value.
 */
#include "commands/args.h"

#include <cmath>
#include <limits>

#include "commands/unexpected.h"

namespace velloran::commands {

// Does not return. For the key "id" of a command "open" the text starts with "invalid args `id`
// for command `open`: ", followed by the reason.
void Args::fail(std::string_view key, std::string_view reason) const {
  throw ArgError("invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(reason));
}

// With optional false the result is not nullptr, because a missing key throws; this lets callers
// dereference it directly. With optional true, a missing key and an explicit null both give
// nullptr. A bytes payload throws in either case. The pointer refers into the payload and is valid
// only as long as that value stays in place.
const nlohmann::json* Args::find(std::string_view key, bool optional) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
    fail(key, "command " + command + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
  }
  const auto& object = std::get<nlohmann::json>(payload);
  const nlohmann::json* found = nullptr;
  // A payload that is JSON but not an object counts as having no keys, so optional arguments are
  // absent and required ones fail.
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end()) found = &*it;
  }
  if (!found) {
    if (optional) return nullptr;
    fail(key, "command " + command + " missing required key " + std::string(key));
  }
  if (optional && found->is_null()) return nullptr;
  // A required key that holds null gets here as a JSON null. The typed getters then reject it by
  // its type, while value() hands it on.
  return found;
}

std::string Args::text(std::string_view key) const {
  const auto& v = *find(key, false);
  if (!v.is_string()) fail(key, invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const auto* v = find(key, true);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, invalid_type(*v, "a string"));
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const auto& v = *find(key, false);
  if (!v.is_boolean()) fail(key, invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const auto* v = find(key, true);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

std::uint32_t Args::u32(std::string_view key) const {
  const auto& v = *find(key, false);
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // Unsigned is tested first because is_number_integer is also true for unsigned numbers.
  // 4294967295 is accepted, and 4294967296 fails with its value in the message.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) fail(key, "invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // Negative numbers are caught before the cast, which would turn them into large positive ones.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      fail(key, "invalid value: integer `" + std::to_string(n) + "`, expected u32");
    }
    return static_cast<std::uint32_t>(n);
  }
  fail(key, invalid_type(v, "u32"));
}

// Accepts integers as well as floats, so both 2 and 2.0 give 2.0. Integers beyond 2^53 may be
// rounded, since a double cannot hold all of them exactly.
double Args::number(std::string_view key) const {
  const auto& v = *find(key, false);
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  fail(key, invalid_type(v, "f64"));
}

std::optional<std::vector<std::string>> Args::optional_text_list(std::string_view key) const {
  const auto* v = find(key, true);
  if (!v) return std::nullopt;
  if (!v->is_array()) fail(key, invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One element of another type, null included, fails the whole list. An empty array gives an
    // empty list, unlike a missing key or null, which give none.
    if (!item.is_string()) fail(key, invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Returns a reference into the payload, not a copy, and leaves type checks to the caller.
const nlohmann::json& Args::value(std::string_view key) const { return *find(key, false); }

}  // namespace velloran::commands
