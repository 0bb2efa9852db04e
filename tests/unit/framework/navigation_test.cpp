/*
 * Checks by table which addresses the web view may load, which go to an outside program and which
 * are refused, and how the scheme is read from an address.
 */
#include "framework/navigation.h"

#include <gtest/gtest.h>

namespace velloran::framework {
namespace {

using D = NavigationDecision;

// The own page loads only in the same window. An external link needs both a permitted scheme and a
// sign that it should open elsewhere: a new window, Ctrl or Shift, any one of which is enough.
// Everything else falls to refuse, including the empty address and a foreign host under the
// program's own scheme.
TEST(Navigation, OwnPageInsideExternalLinksOutsideEverythingElseRefused) {
  struct Case {
    const char* uri;
    bool new_window, ctrl, shift;
    D expected;
  } cases[] = {
      {"velloran://app/index.html", false, false, false, D::load},
      {"velloran://app/index.html#done?id=1", false, false, false, D::load},
      {"velloran://app/index.html", true, false, false, D::refuse},
      {"https://example.com/", true, false, false, D::open_externally},
      {"http://example.com/", false, true, false, D::open_externally},
      {"HTTPS://example.com/", false, false, true, D::open_externally},
      {"mailto:a@example.com", true, false, false, D::open_externally},
      {"tel:+123", false, true, false, D::open_externally},
      {"https://example.com/", false, false, false, D::refuse},  // plain click without _blank
      {"mailto:a@example.com", false, false, false, D::refuse},
      {"file:///etc/passwd", true, false, false, D::refuse},
      {"file:///home/u/a.torrent", false, false, false, D::refuse},
      {"javascript:alert(1)", true, false, false, D::refuse},
      {"data:text/html,hi", false, false, false, D::refuse},
      {"ftp://example.com/", true, false, false, D::refuse},
      {"about:blank", false, false, false, D::refuse},
      {"velloran://elsewhere/index.html", false, false, false, D::refuse},
      {"magnet:?xt=urn:btih:abc", true, false, false, D::refuse},
      {"", false, false, false, D::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation({c.uri, c.new_window, c.ctrl, c.shift}), c.expected)
        << c.uri << " new_window=" << c.new_window << " ctrl=" << c.ctrl << " shift=" << c.shift;
  }
}

TEST(Navigation, SchemeIsTheLowerCasedPrefixOnlyWhenWellFormed) {
  struct Case {
    const char* uri;
    const char* scheme;
  } cases[] = {{"HTTP://x", "http"}, {"a+b.c-d:x", "a+b.c-d"}, {"1http:x", ""}, {":x", ""}, {"no scheme", ""},
               {"c:\\path", "c"}, {"ht tp:x", ""}};
  // A scheme must start with a letter and hold no space, else the result is empty. Well-formed
  // does not mean permitted: "c:\path" yields "c", so callers still have to compare the scheme
  // with those they accept.
  for (const auto& c : cases) EXPECT_EQ(uri_scheme(c.uri), c.scheme) << c.uri;
}

}  // namespace
}  // namespace velloran::framework
