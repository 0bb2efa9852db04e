// How a JSON value is named in an argument error: "integer `5`", "string \"x\"", "map"...
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velloran::commands {

[[nodiscard]] std::string describe_value(const nlohmann::json& value);

// "invalid type: {describe_value(found)}, expected {expected}"
[[nodiscard]] std::string invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace velloran::commands
