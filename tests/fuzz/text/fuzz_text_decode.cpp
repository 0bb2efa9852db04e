// Decodes arbitrary bytes in every encoding: no crash, and the result is always UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/decode.h"

namespace {

// The first input byte modulo the 23 entries picks the label, so 25 gives entry 2, iso-8859-2.
// Inserting an entry changes which encoding existing inputs exercise.
constexpr std::string_view kLabels[] = {
    "utf-8",       "ibm866",   "iso-8859-2",  "iso-8859-7", "iso-8859-8-i", "iso-8859-16",
    "koi8-u",      "macintosh", "windows-874", "windows-1252", "windows-1255", "x-mac-cyrillic",
    "gbk",         "gb18030",  "big5",        "euc-jp",     "iso-2022-jp",  "shift_jis",
    "euc-kr",      "replacement", "utf-16be", "utf-16le",   "x-user-defined",
};

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: for E2 82 AC, n is 3, the mask is 0x0F, and c grows
    // from 0x2 to 0x82 to 0x20AC.
    std::uint32_t c = n == 1 ? b : (b & (0x7F >> n));
    for (std::size_t k = 1; k < n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // The smallest code point that needs n bytes. C0 80 decodes to 0, below 0x80, and is refused
    // as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view label = kLabels[data[0] % std::size(kLabels)];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = velloran::text::decode_to_utf8(bytes, label);
  // The decoder must know every label in the table: no result fails just as invalid UTF-8 does.
  if (!decoded || !is_utf8(*decoded)) {
    std::fprintf(stderr, "bad result for %.*s\n", static_cast<int>(label.size()), label.data());
    std::abort();
  }
  return 0;
}
