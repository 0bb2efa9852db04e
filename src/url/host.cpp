/*
 * Turns the host text of a URL into a Host in serialised form, or nullopt when it is not
 * acceptable. Brackets select the IPv6 parser, an opaque host is only checked and escaped, and
 * other text is percent-decoded, repaired as UTF-8 and mapped to ASCII. Only that ASCII form
 * decides between IPv4 and a domain, so different spellings of one address end in the same text.
 */
#include "url/host.h"

#include <array>
#include <cstdint>
#include <vector>

#include "url/idna.h"
#include "url/percent_encoding.h"
#include "url/utf8.h"

namespace velloran::url {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is forbidden here but not in opaque hosts: a domain has been decoded already, so one that
// remains came from a malformed escape or from %25.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives at least one part even for empty input, so callers may use back() unchecked. A trailing
// dot gives an empty last part: "1.2." becomes "1", "2" and "".
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('.', start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// One dotted part of an IPv4 address: decimal, 0-prefixed octal or 0x-prefixed hex.
// Values are clamped just above 2^32 so that long inputs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix test needs two characters, so a lone "0" stays decimal. "0x" with nothing after it
  // counts as 0, while "08" fails because 8 is no octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
  for (char c : input) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The clamped value times 16 plus 15 still fits in 64 bits, and it stays above 2^32, the
    // largest limit in parse_ipv4, so an oversized number is still refused there.
    if (value > kClamp) value = kClamp;
  }
  return value;
}

// Whether a domain's last label looks numeric, which makes the whole host an IPv4 address.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. In "10.1" two numbers give a limit
  // of 2^24, and 1 plus 10 << 24 is 10.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read, and
// compress remembers the index just after the "::" so that the pieces behind it can be moved to
// the end afterwards.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to the first decimal number, so they are read again.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          // A further digit after a leading 0 fails, so "01" is refused here although parse_ipv4
          // would take it as octal.
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 then 168 gives 192 * 256 + 168, which is
        // 0xC0A8.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Swaps the pieces read after "::" to the end, last one first, which leaves zeros in the gap.
  // For "1::2", compress is 2 and one swap moves the 2 from index 2 to index 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 with a strict comparison leaves a lone zero piece uncompressed and lets the
  // first of equal runs win.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (address[i] >> shift) & 0xF;
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
  // '%' is let through, so escapes stay as written; control characters outside the forbidden list
  // are escaped below.
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return Host{HostKind::opaque, percent_encode(input, EncodeSet::c0_control)};
}

}  // namespace

std::optional<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (opaque) return parse_opaque_host(input);
  std::string domain = utf8_repair(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // The check runs on the decoded and mapped text, so an escaped delimiter is caught too: "a%2Fb"
  // has become "a/b" by now.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A numeric last label commits the host to IPv4, so "1.2.3.4.5" is an error and not a domain.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace velloran::url
