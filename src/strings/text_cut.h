// Cutting user text by characters, never inside one.
#pragma once

#include <cstddef>
#include <string_view>

namespace velloran {

// The first `max_chars` characters of UTF-8 text (a stray continuation byte counts with the
// character before it).
[[nodiscard]] inline std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace velloran
