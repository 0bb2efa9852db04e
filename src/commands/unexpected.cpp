/*
 * Puts a JSON value into words for an argument error: scalars are shown with their value, arrays
 * and objects by kind alone, so a large argument does not swell the message.
 */
#include "commands/unexpected.h"

#include <charconv>
#include <cmath>

namespace velloran::commands {
namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Writes the shortest text that reads back as the same double, without a closing null; the
  // string therefore ends at res.ptr. 5.0 comes out as "5" and gets ".0" below, while 1e+30 stays
  // as it is.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // A whole number still reads as a floating-point one.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    // Dumping the text as JSON adds the quotes and escapes inner quotes and line breaks.
    case nlohmann::json::value_t::string: return "string " + nlohmann::json(value.get<std::string>()).dump();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return "sequence";
    case nlohmann::json::value_t::object: return "map";
  }
  // Reached only if the type is none of the enumerators, which the switch covers in full.
  return "null";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

}  // namespace velloran::commands
