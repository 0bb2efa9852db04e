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

// A title (a video page's) as a file name. A title is one name, not a path: its "/" and "\"
// become "_" ("Lecture 1/2" gives "Lecture 1_2") instead of cutting off what comes before them.
[[nodiscard]] std::string sanitize_title(std::string_view title);

}  // namespace velloran
