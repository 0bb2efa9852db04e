/*
 * Sorts hosts into private and public without any name lookup. Host text is parsed into address
 * bytes and tested against fixed ranges, while a socket address is first turned into text and sent
 * through that same test, so both entry points share one set of ranges. The check for local names
 * is separate and answers false for IP literals, so a caller that needs both answers must ask
 * both.
 */
#include "grabber/private_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

namespace velloran {
namespace {

bool private_v4(const std::array<std::uint8_t, 4>& a) {
  // Bytes are in network order. The masks keep the fixed high bits: 172.31 gives 31 & 0xF0 = 16
  // and matches, 172.32 gives 32 and does not.
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64);  // carrier-grade NAT
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool is_private_host(std::string_view hostname) {
  if (hostname == "localhost" || ends_with(hostname, ".localhost")) return true;
  std::string host(hostname);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return private_v4(v4);
  std::array<std::uint8_t, 16> v6{};
  // Text that is neither localhost nor an IP literal ends here as not private.
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return false;
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && v6[static_cast<std::size_t>(i)] == 0;
  if (zero_prefix && v6[10] == 0xFF && v6[11] == 0xFF) return private_v4({v6[12], v6[13], v6[14], v6[15]});
  if (zero_prefix && v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0 && v6[15] <= 1) {
    return true;  // :: and ::1
  }
  // Matches fc00::/7 (first byte fc or fd) and fe80::/10 (fe80 to febf).
  return (v6[0] & 0xFE) == 0xFC || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);
}

bool is_local_name(std::string_view hostname) {
  // One trailing dot is dropped, so "printer." still counts as a single word and "." becomes
  // empty, which is local.
  if (!hostname.empty() && hostname.back() == '.') hostname.remove_suffix(1);
  if (hostname.empty()) return true;
  if (hostname.front() == '[') return false;  // an IPv6 literal
  std::string host(hostname);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return false;
  if (hostname.find('.') == std::string_view::npos) return true;
  return ends_with(hostname, ".local");
}

bool is_private_address(const sockaddr* address) {
  // An address that is missing or cannot be converted counts as private, so a public-only caller
  // refuses it.
  if (!address) return true;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return true;
    return is_private_host(text);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return true;
    return is_private_host(text);
  }
  return true;
}

}  // namespace velloran
