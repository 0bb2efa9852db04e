// The UTF-8 rule our JSON reader and writers share: what the reader accepts in a string is
// exactly what the writers leave as it is; anything else they write as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran::json {

// At `s[i]` (a byte of 0x80 or more): the length of the well-formed sequence starting there
// (2 to 4), or 0 when it is ill-formed. `ill_formed` then receives the length of the maximal
// ill-formed subpart (1 to 3), the bytes one U+FFFD stands for.
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* ill_formed = nullptr);

[[nodiscard]] bool is_valid_utf8(std::string_view s);

// Replaces each maximal ill-formed subpart by U+FFFD; returns whether anything changed.
bool repair_utf8(std::string& s);

}  // namespace velloran::json
