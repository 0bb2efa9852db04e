/*
 * Turns Base64 text into bytes four characters at a time and gives up on the whole text at the
 * first group that breaks the canonical form, so a caller gets all the bytes or none.
 */
#include "updater/base64.h"

namespace velloran::updater {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padded places count as zero bits and skip sextet, which has no value for "=": one that
      // comes earlier, as in "A=BC", is refused.
      int v = 0;
      if (k < 4 - pad) {
        v = sextet(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // "QQ==" makes the group 0x410000 and gives the byte 0x41; "QR==" makes 0x411000, whose
    // leftover bits fail the test below.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
    // Canonical form: the bits under the padding are zero, so every byte string has one text.
    if (pad == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (group & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace velloran::updater
