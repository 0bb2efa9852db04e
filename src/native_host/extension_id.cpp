/*
 * Decides whether a caller's origin is one of the accepted extensions. is_allowed_origin first
 * strips white space with trim_unicode, which decodes one character at a time from either end, and
 * then compares whole strings, so a longer or shorter identifier does not pass.
 */
#include "native_host/extension_id.h"

#include <cstdint>

namespace velloran {
namespace {

// Decodes the UTF-8 character that starts at `s[i]`; returns its length (1 for a bad byte).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. For C2 A0, C2 means two bytes and leaves 0x02; the loop then
  // makes (0x02 << 6) | 0x20 = 0xA0, a no-break space. A bad or cut-off sequence gives U+FFFD,
  // which is not white space and so ends the trimming.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: walk forward character by character.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode(s, start, cp);
    if (!is_space(cp)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: find the start of the last character by skipping continuation bytes.
  while (!s.empty()) {
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80 && s.size() - at < 4) --at;
    char32_t cp = 0;
    const std::size_t n = decode(s, at, cp);
    // The character must end exactly where the text ends; otherwise the last bytes are stray
    // continuation bytes and stay.
    if (at + n != s.size() || !is_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

const std::vector<std::string_view>& accepted_chromium_ids() {
  static const std::vector<std::string_view> ids{
      kChromiumExtensionId,
#ifdef VELLORAN_TEST_EXTENSION_ID
      VELLORAN_TEST_EXTENSION_ID,
#endif
  };
  return ids;
}

bool is_allowed_origin(std::string_view origin) {
  const std::string_view o = trim_unicode(origin);
  if (o == kFirefoxExtensionId) return true;
  constexpr std::string_view prefix = "chrome-extension://";
  if (!o.starts_with(prefix)) return false;
  std::string_view id = o.substr(prefix.size());
  // Only one slash is taken off, so an id followed by "//" is refused.
  if (id.ends_with('/')) id.remove_suffix(1);
  for (const auto accepted : accepted_chromium_ids()) {
    if (id == accepted) return true;
  }
  return false;
}

}  // namespace velloran
