// Whether a host name names this machine or a private network, so that a page found on the
// public web cannot steer a crawl into the user's own network.
#pragma once

#include <string_view>

namespace velloran {

// True for "localhost" and its subdomains, and for IP literals in the loopback, private,
// link-local, unspecified or unique-local ranges (IPv4, IPv6 and IPv4-mapped IPv6).
[[nodiscard]] bool is_private_host(std::string_view hostname);

}  // namespace velloran
