/*
 * Makes, checks and uses the identifiers that name files and folders. new_download_id formats 16
 * random bytes as a dashed text that is_valid_download_id accepts, and path_for_id builds a path
 * only after that check.
 */
#include "store/download_id.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace velloran {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string new_download_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: 0xE7 turns into 0x47 and 0xFF into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

bool is_valid_download_id(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id) {
      if (!is_lower_hex(c)) return false;
    }
    return true;
  }
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

std::optional<std::filesystem::path> path_for_id(const std::filesystem::path& parent, std::string_view id) {
  // A valid identifier holds no dot or separator, so the result is a direct child of parent.
  if (!is_valid_download_id(id)) return std::nullopt;
  return parent / std::string(id);
}

}  // namespace velloran
