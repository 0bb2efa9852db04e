// Reading a command's named arguments from its payload, with the exact texts the page shows
// when one is missing or of the wrong kind.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/call.h"

namespace velloran::commands {

// A rejected argument; what() is the whole sentence for the page:
// "invalid args `{key}` for command `{command}`: {reason}".
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command(command), payload(payload) {}

  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] std::optional<bool> optional_boolean(std::string_view key) const;
  [[nodiscard]] std::uint32_t u32(std::string_view key) const;
  [[nodiscard]] double number(std::string_view key) const;
  [[nodiscard]] std::optional<std::vector<std::string>> optional_text_list(std::string_view key) const;
  // Any value for the body's own reader (which reports through fail()).
  [[nodiscard]] const nlohmann::json& value(std::string_view key) const;

  // Rejects the call for `key` with the body reader's own reason.
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`; nullptr when the argument is not given (optional) — a required one
  // that is missing fails.
  [[nodiscard]] const nlohmann::json* find(std::string_view key, bool optional) const;

  std::string command;
  const Payload& payload;
};

}  // namespace velloran::commands
