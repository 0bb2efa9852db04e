// Host parsing for URLs: domains (through IDNA), IPv4 in all its legacy forms, IPv6, and
// the opaque hosts of non-special schemes. Hosts are kept in their serialised form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran::url {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;  // serialised: "example.com", "10.0.0.1", "[::1]", "" for empty
};

// Parses the host part of an authority (still percent-encoded, UTF-8). `opaque` is true for
// non-special schemes, whose hosts are kept as written apart from escaping.
[[nodiscard]] std::optional<Host> parse_host(std::string_view input, bool opaque);

}  // namespace velloran::url
