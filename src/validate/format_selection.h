// The guard on a media format selection ("bestvideo[height<=720]+bestaudio/best") before it is
// handed to the video engine as one argument.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

inline constexpr std::size_t kMaxFormatSelectionBytes = 1000;

// The trimmed selection when it is acceptable: 1 to 1000 bytes of UTF-8 without white space,
// control or format characters, not beginning with "-" (which the engine would read as an
// option). It reaches the engine as one argument, never through a shell. Nothing otherwise.
[[nodiscard]] std::optional<std::string> accept_format_selection(std::string_view text);

}  // namespace velloran
