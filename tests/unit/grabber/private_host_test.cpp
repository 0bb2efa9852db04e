// Hosts a public page may not lead the crawl to.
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

}  // namespace
}  // namespace velloran
