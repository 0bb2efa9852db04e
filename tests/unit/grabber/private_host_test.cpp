// Hosts a public page may not lead the crawl to.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "grabber/private_host.h"

namespace velloran {
namespace {

TEST(PrivateHost, Table) {
  const struct {
    const char* host;
    bool is_private;
  } cases[] = {
      {"localhost", true},      {"a.localhost", true},     {"127.0.0.1", true},     {"127.8.9.10", true},
      {"10.1.2.3", true},       {"172.16.0.1", true},      {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true},    {"169.254.1.1", true},     {"0.0.0.0", true},       {"100.64.0.1", true},
      {"[::1]", true},          {"[::]", true},            {"[fd00::1]", true},     {"[fe80::1]", true},
      {"[::ffff:10.0.0.1]", true}, {"[::ffff:8.8.8.8]", false}, {"8.8.8.8", false}, {"[2001:db8::1]", false},
      {"example.com", false},   {"localhost.example.com", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_host(c.host), c.is_private) << c.host;
}

// A name is local when it has no dot or ends in the label local. One trailing dot is ignored
// first, which makes "printer.local." local and keeps "example.com." public. "mylocal" is true for
// its missing dot, not its ending, and the empty host, not private in the table above, is local
// here.
TEST(LocalName, Table) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"intranet", true},        {"printer.local", true},  {"printer.local.", true}, {"nas", true},
      {"", true},                {"example.com", false},   {"a.b.example", false},   {"local.example.com", false},
      {"10.0.0.1", false},       {"[fd00::1]", false},     {"example.com.", false},  {"mylocal", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_name(c.host), c.local) << c.host;
}

TEST(PrivateAddress, ConnectedAddressesByFamily) {
  const auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  const auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
  };
  for (const char* text : {"127.0.0.1", "192.168.1.20", "10.9.8.7", "169.254.0.5"}) {
    const auto a = v4(text);
    EXPECT_TRUE(is_private_address(reinterpret_cast<const sockaddr*>(&a))) << text;
  }
  for (const char* text : {"93.184.216.34", "8.8.4.4"}) {
    const auto a = v4(text);
    EXPECT_FALSE(is_private_address(reinterpret_cast<const sockaddr*>(&a))) << text;
  }
  // The last entry is IPv4 inside an IPv6 socket address, so the family alone cannot decide.
  for (const char* text : {"::1", "fe80::1", "fd12::3", "::ffff:192.168.0.1"}) {
    const auto a = v6(text);
    EXPECT_TRUE(is_private_address(reinterpret_cast<const sockaddr*>(&a))) << text;
  }
  const auto pub6 = v6("2606:2800:220:1::1");
  EXPECT_FALSE(is_private_address(reinterpret_cast<const sockaddr*>(&pub6)));
  // What cannot be judged, another address family or no address at all, counts as private.
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_TRUE(is_private_address(&unix_family));
  EXPECT_TRUE(is_private_address(nullptr));
}

}  // namespace
}  // namespace velloran
