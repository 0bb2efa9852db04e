// The JSON kinds a reader can find where a value is expected.
#pragma once

#include <string_view>

namespace velloran::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

[[nodiscard]] constexpr std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

}  // namespace velloran::json
