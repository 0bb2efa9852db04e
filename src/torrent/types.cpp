/*
 * Turns error codes into user sentences, clamps rates to the range their receiver takes, and
 * converts info hashes between raw bytes and text. Nothing here keeps state; text that is no info
 * hash gives nullopt.
 */
#include "torrent/types.h"

#include <algorithm>
#include <climits>

#include "url/percent_encoding.h"

namespace velloran::torrent {

std::string error_sentence(TorrentError error) {
  switch (error) {
    case TorrentError::hostile_paths:
      return std::string(kHostilePaths);
    case TorrentError::too_deep:
      return std::string(kTooDeep);
    case TorrentError::nothing_selected:
      return std::string(kNothingSelected);
    case TorrentError::session_stopped:
      return std::string(kSessionStopped);
    case TorrentError::metadata_timeout:
      return std::string(kMetadataTimeout);
    case TorrentError::other:
    case TorrentError::no_such_file:
      break;
  }
  return {};
}

int engine_rate_limit(std::uint64_t bytes_per_second) {
  // Compared as unsigned 64-bit before the cast, so 3,000,000,000 gives 2,147,483,647 and not a
  // negative limit.
  return bytes_per_second > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes_per_second);
}

std::uint64_t kbps_to_bytes(std::uint64_t kbps) {
  constexpr std::uint64_t max = 4'294'967'295ULL;
  // Dividing first keeps the product from wrapping: 4,194,303 gives 4,294,966,272, while 4,194,304
  // already gives the maximum.
  return kbps > max / 1024 ? max : std::min(kbps * 1024, max);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be signed, and a byte such as 0xAB would then index before the table;
    // unsigned, it gives "ab".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> parse_info_hash(std::string_view text) {
  std::string out;
  if (text.size() == 40) {
    for (std::size_t i = 0; i < 40; i += 2) {
      const int hi = url::hex_value(text[i]), lo = url::hex_value(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
  }
  if (text.size() == 32) {
    std::uint64_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= '2' && c <= '7') v = c - '2' + 26;
      if (v < 0) return std::nullopt;
      // Each character adds five bits, and a byte leaves once eight are waiting: "ME" is 12 then
      // 4, so 388, and 388 >> 2 is 0x61 with two bits left. Bits already used stay above and are
      // masked off.
      buffer = (buffer << 5) | static_cast<std::uint64_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
      }
    }
    return out.size() == 20 ? std::optional<std::string>(out) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velloran::torrent
