// Small UTF-8 helpers shared by the URL code.
#pragma once

#include <string>
#include <string_view>

namespace velloran::url {

// Writes one code point as UTF-8 into `out` and returns how many bytes it took (1-4).
int encode_utf8(char32_t c, char (&out)[4]);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Decodes UTF-8 to code points, with U+FFFD for each maximal ill-formed subsequence.
[[nodiscard]] std::u32string utf8_to_code_points(std::string_view bytes);

// The same bytes with every ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_repair(std::string_view bytes);

}  // namespace velloran::url
