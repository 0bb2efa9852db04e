/*
 * Checks and repairs UTF-8. Both string functions walk the bytes, step over ASCII themselves and
 * hand each byte of 0x80 or more to utf8_sequence, whose answer tells them how far to move on.
 * That filter is needed: utf8_sequence returns 0 for an ASCII byte too.
 */
#include "json/utf8.h"

namespace velloran::json {

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* ill_formed) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The allowed range of the second byte depends on the first (no overlong forms, no
  // surrogates, nothing above U+10FFFF); every later byte is 80..BF.
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // k counts the bytes that fit so far, at least 1 so that a caller gets past a bad first byte. E2
  // 82 41 stops with k = 2; E0 80 stops with k = 1, and the 80 is then judged by itself.
  std::size_t k = 1;
  if (len != 0 && i + 1 < s.size() && b(i + 1) >= lo && b(i + 1) <= hi) {
    k = 2;
    while (k < len && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
  }
  if (len != 0 && k == len) return len;
  if (ill_formed) *ill_formed = k;
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool repair_utf8(std::string& s) {
  // A well-formed string leaves here untouched, before a second buffer is built.
  if (is_valid_utf8(s)) return false;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence(s, i, &bad);
    if (len != 0) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  s = std::move(out);
  return true;
}

}  // namespace velloran::json
