// Small text helpers shared by the HTTP engine: trimming, ASCII case, header-value checks,
// unsigned decimal numbers and cutting a text by characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strings/ascii_case.h"

namespace velloran {

[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
[[nodiscard]] bool istarts_with(std::string_view text, std::string_view prefix);

// A header value counts only when every byte is a tab or visible ASCII (0x20-0x7E).
[[nodiscard]] bool is_usable_header_value(std::string_view value);

// An unsigned 64-bit decimal: digits and an optional leading '+', nothing else.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// The first `max_chars` characters of UTF-8 text, never cutting inside a character.
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t max_chars);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace velloran
