/*
 * Converts between UTF-8 bytes and code points with ICU's macros. Decoding works in slices that an
 * int32_t can index, and repair is a decode followed by a re-encode, so well-formed text comes
 * back unchanged.
 */
#include "url/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace velloran::url {

int encode_utf8(char32_t c, char (&out)[4]) {
  int32_t n = 0;
  // The macro checks neither the code point nor the room left; four bytes are enough up to
  // U+10FFFF.
  U8_APPEND_UNSAFE(out, n, static_cast<UChar32>(c));
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  char buffer[4];
  int n = encode_utf8(c, buffer);
  out.append(buffer, static_cast<std::size_t>(n));
}

std::u32string utf8_to_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // ICU indexes with int32_t; longer inputs are read in slices cut at a character start.
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t slice = std::min<std::size_t>(bytes.size() - offset, 0x40000000);
    // A character has at most three continuation bytes, so three steps back reach its first byte
    // and it moves whole into the next slice.
    for (int k = 0; k < 3 && offset + slice < bytes.size() && (s[offset + slice] & 0xC0) == 0x80;
         ++k) {
      --slice;
    }
    auto length = static_cast<int32_t>(slice);
    int32_t i = 0;
    while (i < length) {
      UChar32 c = 0;
      U8_NEXT_OR_FFFD(s + offset, i, length, c);
      out += static_cast<char32_t>(c);
    }
    offset += slice;
  }
  return out;
}

std::string utf8_repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : utf8_to_code_points(bytes)) append_utf8(out, c);
  return out;
}

}  // namespace velloran::url
