// The guard on a media format selection ("bestvideo[height<=720]+bestaudio/best") before it is
// handed to the video engine as one argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// The trimmed selection when it is acceptable: 1 to 200 characters of ASCII letters, digits and
// + / [ ] < > = ! * . : _ , - and not beginning with "-" (which the engine would read as an
// option). Nothing otherwise.
[[nodiscard]] std::optional<std::string> accept_format_selection(std::string_view text);

}  // namespace velloran
