/*
 * Checks the steps from a user's proxy settings to what a client is given. system_proxy picks the
 * proxy text from the settings, the environment or the desktop, parse_proxy_url brings such a text
 * into one form, and normalize_bypass_list does the same for the hosts that go around it.
 * curl_proxy joins both results, and bypasses answers for a single host. The system is replaced by
 * plain functions, so the machine's own proxy settings play no part in these tests.
 */
#include <gtest/gtest.h>

#include "http/proxy.h"

using namespace velloran;

namespace {
SystemProxySource desktop(std::map<std::string, std::string> env, std::optional<std::string> gnome = std::nullopt) {
  SystemProxySource s;
  s.env = [env](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  s.desktop = [gnome] { return gnome; };
  return s;
}
}  // namespace

// With an empty mode a given text is used as in manual mode, and an unknown mode means no proxy.
// In system mode the environment comes before the desktop, and https_proxy before http_proxy.
// Credentials are percent-encoded because a raw "@" or ":" would shift the borders of the URL:
// user "a@b" becomes "a%40b" and password "p:w/%" becomes "p%3Aw%2F%25".
TEST(SystemProxy, ModesAndSources) {
  struct Case {
    const char* name;
    ProxySettings settings;
    SystemProxySource source;
    std::string expected;
  } cases[] = {
      {"manual blanks only", {"manual", "   "}, desktop({}), ""},
      {"off ignores the text", {"off", "http://p:1"}, desktop({}), ""},
      {"unknown mode", {"pac", "http://p:1"}, desktop({}), ""},
      {"empty mode with a text", {"", " http://p:3128 "}, desktop({}), "http://p:3128"},
      {"manual", {"manual", "socks5h://s:9050"}, desktop({}), "socks5h://s:9050"},
      {"system: nothing set", {"system"}, desktop({}), ""},
      {"system: https before http", {"system"}, desktop({{"http_proxy", "http://a:80"}, {"https_proxy", "http://b:443"}}),
       "http://b:443"},
      {"system: all_proxy", {"system"}, desktop({{"ALL_PROXY", "socks5://c:1080"}}), "socks5://c:1080"},
      {"system: desktop http", {"system"}, desktop({}, "http://e:8080"), "http://e:8080"},
      {"system: desktop socks", {"system"}, desktop({}, "socks5://c:1080"), "socks5://c:1080"},
      {"system: no doubled scheme", {"system"}, desktop({}, "http://http://e:8080"), "http://e:8080"},
      {"system: environment wins", {"system"}, desktop({{"http_proxy", "http://a:1"}}, "http://e:8080"), "http://a:1"},
      {"user with empty password", {"manual", "http://p:3128", "me", ""}, desktop({}), "http://me@p:3128"},
      {"password without user unused", {"manual", "http://p:3128", "", "pw"}, desktop({}), "http://p:3128"},
      {"credentials are encoded", {"manual", "http://p:3128", "a@b", "p:w/%"}, desktop({}),
       "http://a%40b:p%3Aw%2F%25@p:3128"},
      {"bare host:port gets credentials", {"manual", "p:3128", "u", "v"}, desktop({}), "http://u:v@p:3128"},
      {"system with credentials", {"system", "", "u", "v"}, desktop({{"https_proxy", "http://b:443"}}),
       "http://u:v@b:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_proxy(c.settings, c.source), c.expected) << c.name;
}

// A text without a scheme is taken as http, and a missing port is filled in by scheme: 80 for
// http, 1080 for socks5 and socks5h. The scheme is put in lower case and a closing slash dropped.
// 99999 is refused as it exceeds the highest port, 65535.
TEST(ProxyUrl, Parse) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"host:8080", "http://host:8080"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://p", "http://p:80"},
      {"socks5://s", "socks5://s:1080"},
      {"socks4a://s:99/", "socks4a://s:99"},
      {"SOCKS5H://u:p@s", "socks5h://u:p@s:1080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"ftp://p:21", std::nullopt},
      {"http://:80", std::nullopt},
      {"http://p:99999", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_proxy_url(c.text);
    // Compared as text, so one string covers scheme, credentials, host and port; a refused text
    // becomes an empty optional.
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.expected) << c.text;
  }
}

TEST(ProxyBypass, SplitsAtBlanksCommasAndSemicolons) {
  EXPECT_EQ(split_bypass_list("a.com, b.org;10.0.0.0/8    localhost"),
            (std::vector<std::string>{"a.com", "b.org", "10.0.0.0/8", "localhost"}));
  // Separators in a row make no empty entries.
  EXPECT_TRUE(split_bypass_list(" ,; ").empty());
}

// One form of each entry for every client: what curl, Python and ffmpeg all read the same way.
TEST(ProxyBypass, OneFormForEveryClient) {
  // A leading "*." or "." is dropped and case is ignored, so three spellings of example.com become
  // one entry. IPv6 addresses lose their brackets. A lone "*" sets everything and empties the host
  // list, even with names beside it, while "*." with nothing after it is discarded and must not
  // count as "*".
  struct Case {
    const char* text;
    bool everything;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"*.example.com", false, {"example.com"}},
      {".example.com example.com *.EXAMPLE.com", false, {"example.com"}},
      {"[::1], 127.0.0.1;localhost", false, {"::1", "127.0.0.1", "localhost"}},
      {"10.0.0.0/8 [fe80::1]", false, {"10.0.0.0/8", "fe80::1"}},
      {"a.org, *; b.org", true, {}},
      {"*. . ,", false, {}},
  };
  for (const auto& c : cases) {
    const auto list = normalize_bypass_list(c.text);
    EXPECT_EQ(list.everything, c.everything) << c.text;
    EXPECT_EQ(list.hosts, c.hosts) << c.text;
  }
  EXPECT_EQ(curl_proxy("127.0.0.1:3128", "*.example.com [::1]").no_proxy, "example.com,::1");
  EXPECT_EQ(curl_proxy("127.0.0.1:3128", "*.example.com").proxy, "http://127.0.0.1:3128");
  // Everything bypassed, or a text that is no proxy: no proxy at all.
  EXPECT_EQ(curl_proxy("127.0.0.1:3128", "x.org *").proxy, "");
  EXPECT_EQ(curl_proxy("ftp://127.0.0.1:21", "").proxy, "");
  // Without a proxy there is nothing to go around, so the list is left out too.
  EXPECT_EQ(curl_proxy("", "a.org").no_proxy, "");
}

// Which hosts go around the proxy, as curl decides it from the same list.
TEST(ProxyBypass, HostsAroundTheProxy) {
  const struct {
    const char* list;
    const char* host;
    bool bypassed;
  } cases[] = {
      {"localhost 127.0.0.1", "127.0.0.1", true},
      {"localhost 127.0.0.1", "LocalHost", true},
      {"localhost 127.0.0.1", "127.0.0.2", false},
      {"*.example.com", "example.com", true},
      {"example.com", "cdn.example.com.", true},
      {"example.com", "notexample.com", false},
      {"cdn.example.com", "example.com", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"10.0.0.0/8", "ten.example", false},
      {"[::1]", "[::1]", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"fd00::/8", "[fd12:3456::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"127.0.0.1", "::1", false},
      {"example.com, *", "other.org", true},
      {"", "example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypasses(normalize_bypass_list(c.list), c.host), c.bypassed) << c.list << " / " << c.host;
}
