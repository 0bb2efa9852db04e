#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace velloran {
namespace {

TEST(Url, ResolvesReferencesAgainstABase) {
  // The classic reference-resolution examples, plus the browser quirks we rely on.
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string_view reference;
    std::string_view href;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../../g", "http://a/g"},  // never climbs above the root
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},  // no dot segments in a query
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http://a/b/c/g"},  // same special scheme: still relative
      {"https:g", "https://g/"},
      {"\\\\g\\h", "http://g/h"},    // backslashes are slashes in special schemes
      {"%2e%2E/g", "http://a/b/g"},  // escaped dots are dots
      {"g/%2e", "http://a/b/c/g/"},
      {"  g  ", "http://a/b/c/g"},
      {"g\th\n", "http://a/b/c/gh"},
      {"HTTP://A/%7e", "http://a/%7e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reference));
    auto url = Url::parse(c.reference, &*base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(Url, RejectsWhatBrowsersReject) {
  auto opaque_base = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque_base.has_value());
  const std::string_view absolute[] = {
      "",
      "no-scheme/path",
      "http://",
      "http://user@/",
      "http://exa mple.com/",
      "http://a:65536/",
      "http://a:99999999999999999999999/",
      "http://a:8o/",
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://1.2.3.4.5/",
      "http://256.0.0.1/",
      "http://0x100000000/",
      "http://99999999999999999999999999/",
      "http://a%00b/",
      "http://a%25b/",
      "http://\xE2\x80\x8D/",  // a lone zero-width joiner
      "https://\xC2\xAD/",     // maps to nothing
  };
  for (auto input : absolute) {
    SCOPED_TRACE(std::string(input));
    EXPECT_FALSE(Url::parse(input).has_value());
  }
  EXPECT_FALSE(Url::parse("relative", &*opaque_base).has_value());
  auto fragment_only = Url::parse("#top", &*opaque_base);
  ASSERT_TRUE(fragment_only.has_value());
  EXPECT_EQ(fragment_only->href(), "mailto:someone@example.com#top");
}

TEST(Url, AccessorsDistinguishAbsentFromEmpty) {
  auto url = Url::parse("HTTPS://User:Pa%3Ass@Example.COM:443/a/../b?#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pa%3Ass");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), "");  // the default port is dropped
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->pathname(), "/b");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->query(), "");  // present but empty
  EXPECT_EQ(url->hash(), "");
  EXPECT_EQ(url->fragment(), "");
  EXPECT_EQ(url->href(), "https://User:Pa%3Ass@example.com/b?#");
  EXPECT_EQ(url->origin(), "https://example.com");

  auto bare = Url::parse("https://example.com");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->query().has_value());
  EXPECT_FALSE(bare->fragment().has_value());
  EXPECT_EQ(bare->pathname(), "/");

  auto custom = Url::parse("foo://h:8080/p");
  ASSERT_TRUE(custom.has_value());
  EXPECT_FALSE(custom->is_special());
  EXPECT_EQ(custom->port_or_default(), 8080);
  EXPECT_EQ(custom->origin(), "null");
  auto no_port = Url::parse("foo://h/p");
  ASSERT_TRUE(no_port.has_value());
  EXPECT_FALSE(no_port->port_or_default().has_value());

  auto mail = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(mail.has_value());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(mail->host_info().has_value());
  EXPECT_EQ(mail->pathname(), "a@b.c");
}

TEST(Url, HostKindsAndTheirSerialisedForms) {
  struct Case {
    std::string_view input;
    url::HostKind kind;
    std::string_view hostname;
  };
  const Case cases[] = {
      {"http://Example.COM./", url::HostKind::domain, "example.com."},
      {"http://b\xC3\xBC" "cher.de/", url::HostKind::domain, "xn--bcher-kva.de"},
      {"http://%62%C3%BC" "cher.de/", url::HostKind::domain, "xn--bcher-kva.de"},
      {"http://127.1/", url::HostKind::ipv4, "127.0.0.1"},
      {"http://0x7f.0.0.1/", url::HostKind::ipv4, "127.0.0.1"},
      {"http://0177.0.0.1/", url::HostKind::ipv4, "127.0.0.1"},
      {"http://4294967295/", url::HostKind::ipv4, "255.255.255.255"},
      {"http://1.2.3.4./", url::HostKind::ipv4, "1.2.3.4"},
      {"http://[0:0:0:0:0:0:0:1]/", url::HostKind::ipv6, "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", url::HostKind::ipv6, "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", url::HostKind::ipv6, "[::ffff:c0a8:1]"},
      {"http://[ABCD::]/", url::HostKind::ipv6, "[abcd::]"},
      {"foo://Host%20Name/", url::HostKind::opaque, "Host%20Name"},
      {"foo://\xC3\xBC/", url::HostKind::opaque, "%C3%BC"},
      {"file:///etc/hosts", url::HostKind::empty, ""},
      {"file://localhost/etc/hosts", url::HostKind::empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(url->host_info().has_value());
    EXPECT_EQ(url->host_info()->kind, c.kind);
    EXPECT_EQ(url->hostname(), c.hostname);
  }
}

TEST(Url, IllFormedUtf8AndControlsAreEscapedNotLost) {
  struct Case {
    std::string input;
    std::string_view href;
  };
  const Case cases[] = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      {"http://h/a\xE2\x82", "http://h/a%EF%BF%BD"},
      {"http://h/?q=\xC3", "http://h/?q=%EF%BF%BD"},
      {"http://h/#\x80", "http://h/#%EF%BF%BD"},
      {std::string("http://h/a\0b", 12), "http://h/a%00b"},
      {"http://h/\x7F", "http://h/%7F"},
      {"\x01 http://h/ \x1F", "http://h/"},
      {"http://h/ x", "http://h/%20x"},
      {"http://h/?a b'", "http://h/?a%20b%27"},  // special schemes escape ' in queries
      {"foo://h/?a b'", "foo://h/?a%20b'"},
      {"data:text/plain,a b ?q", "data:text/plain,a b%20?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(Url, LongAndRepetitiveInputsStayCheap) {
  // Hostile inputs a page could hand us: each must finish quickly and stay well-formed.
  std::string many_dots = "http://h/" + std::string(200000, '.') + "/x";
  auto url = Url::parse(many_dots);
  ASSERT_TRUE(url.has_value());

  std::string climbing = "http://h/";
  for (int i = 0; i < 50000; ++i) climbing += "../";
  url = Url::parse(climbing + "x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://h/x");

  std::string ats = "http://" + std::string(100000, '@') + "h/";
  url = Url::parse(ats);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->hostname(), "h");
  EXPECT_EQ(url->username().size(), 3u * 99999u);

  std::string zeros = "http://h:" + std::string(100000, '0') + "80/";
  url = Url::parse(zeros);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->port(), "");

  std::string long_label = "http://" + std::string(100000, 'a') + ".com/";
  url = Url::parse(long_label);
  ASSERT_TRUE(url.has_value());  // DNS length limits are not ours to enforce
}

}  // namespace
}  // namespace velloran
