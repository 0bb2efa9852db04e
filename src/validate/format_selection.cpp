#include "validate/format_selection.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "strings/white_space.h"

namespace velloran {

std::optional<std::string> accept_format_selection(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  // A leading "-" would be read as an option of the engine.
  if (trimmed.empty() || trimmed.size() > kMaxFormatSelectionBytes || trimmed.front() == '-') return std::nullopt;
  // The engine keeps every character in a format id but white space and its own operators, so a
  // page's ids hold "@", "#", "%" and letters of any script; control and format characters (and
  // bytes that are not UTF-8) never belong to one.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto length = static_cast<std::int32_t>(trimmed.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || u_isUWhiteSpace(c)) return std::nullopt;
    const auto category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_UNASSIGNED ||
        category == U_SURROGATE || category == U_PRIVATE_USE_CHAR)
      return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace velloran
