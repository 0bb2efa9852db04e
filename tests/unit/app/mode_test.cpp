#include "app/mode.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

using Kind = ProgramMode::Kind;

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  // Compared as a whole, so a row fails if the kind is right but the origin text or the flag is
  // not. With an origin present the flag stays false, even when --background is also given.
  ProgramMode expected;
};

TEST(ChooseMode, Table) {
  const std::string chromium = "chrome-extension://abcdefghijklmnop/";
  // Held as a std::string so that firefox + "x" below can form the near miss.
  const std::string firefox(kFirefoxExtensionId);
  const ModeCase cases[] = {
      {"program path only", {"/usr/bin/velloran"}, {Kind::application, "", false}},
      {"empty list", {}, {Kind::application, "", false}},
      {"bare chromium prefix is an origin", {"velloran", "chrome-extension://"},
       {Kind::native_host, "chrome-extension://", false}},
      {"prefix without its last slash is not", {"velloran", "chrome-extension:/"}, {Kind::application, "", false}},
      {"prefix in capitals is not", {"velloran", "CHROME-EXTENSION://x/"}, {Kind::application, "", false}},
      {"firefox identifier", {"velloran", "/path/manifest.json", firefox}, {Kind::native_host, firefox, false}},
      {"firefox identifier with a suffix is not", {"velloran", firefox + "x"}, {Kind::application, "", false}},
      {"chromium origin wins after the firefox id", {"velloran", firefox, chromium}, {Kind::native_host, chromium, false}},
      {"chromium origin wins before the firefox id", {"velloran", chromium, firefox}, {Kind::native_host, chromium, false}},
      {"first chromium origin is taken", {"velloran", chromium, "chrome-extension://other/"},
       {Kind::native_host, chromium, false}},
      {"background with an origin is host mode", {"velloran", "--background", chromium},
       {Kind::native_host, chromium, false}},
      {"background", {"velloran", "--background"}, {Kind::application, "", true}},
      {"background in another case", {"velloran", "--Background"}, {Kind::application, "", false}},
      {"background with a suffix", {"velloran", "--background=1"}, {Kind::application, "", false}},
      {"background with a blank before", {"velloran", " --background"}, {Kind::application, "", false}},
      {"background among links", {"velloran", "magnet:?xt=urn:btih:x", "--background"}, {Kind::application, "", true}},
      // The whole list is scanned, program path included.
      {"program path that looks like an origin", {"chrome-extension://self/velloran"},
       {Kind::native_host, "chrome-extension://self/velloran", false}},
  };
  // EXPECT lets the loop go on after a failed row; the name tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(choose_mode(c.args), c.expected) << c.name;
}

}  // namespace
}  // namespace velloran
