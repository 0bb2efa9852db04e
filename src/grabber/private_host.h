// Whether a host name names this machine or a private network, so that a page found on the
// public web cannot steer a crawl into the user's own network.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace velloran {

// True for "localhost" and its subdomains, and for IP literals in the loopback, private,
// link-local, unspecified or unique-local ranges (IPv4, IPv6 and IPv4-mapped IPv6).
[[nodiscard]] bool is_private_host(std::string_view hostname);

// True for names that only a local network resolves: a name of one word (no dot, and not an IP
// literal) and names under ".local" (multicast DNS).
[[nodiscard]] bool is_local_name(std::string_view hostname);

// The same ranges as is_private_host for an address a connection is about to be made to
// (AF_INET or AF_INET6; any other family counts as private).
[[nodiscard]] bool is_private_address(const sockaddr* address);

}  // namespace velloran
