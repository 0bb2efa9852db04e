// Turns a file name from outside (a link, a server header, a page title, the user) into one name
// that stays inside its folder and that Windows would accept too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran {

// Longest sanitised name, in bytes of UTF-8.
inline constexpr std::size_t max_file_name_bytes = 180;
// Used when nothing of the given name survives.
inline constexpr std::string_view fallback_file_name = "download";

// A safe file name, never empty, never "." or "..", never holding "/" or "\". Pure.
[[nodiscard]] std::string sanitize_file_name(std::string_view raw);

}  // namespace velloran
