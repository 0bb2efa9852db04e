// White space by the Unicode White_Space property, for trimming text that users type or paste.
#pragma once

#include <string_view>

namespace velloran {

// `text` without the White_Space characters at either end. Ill-formed UTF-8 is never white
// space, so it stays.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace velloran
