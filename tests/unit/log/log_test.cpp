#include "log/log.h"

#include "log/address.h"

#include <gtest/gtest.h>

namespace velloran::log {
namespace {

TEST(Log, CaptureSeesRecordsOfEveryTargetAndHonoursLevels) {
  ScopedCapture capture;
  get("velloran_lib::a")->error("first {}", 1);
  set_level("velloran_lib::b", spdlog::level::warn);
  get("velloran_lib::b")->info("dropped");
  get("velloran_lib::b")->warn("kept");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "velloran_lib::a");
  EXPECT_EQ(lines[0].text, "first 1");
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[1].text, "kept");
}

// What may grant access goes; what says where the address leads stays.
TEST(LoggableAddress, DropsUserInformationAndTheQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.com/a/file.zip", "https://example.com/a/file.zip"},
      {"https://user:secret@example.com:8443/f.zip", "https://example.com:8443/f.zip"},
      {"http://user@example.com/", "http://example.com/"},
      {"http://a@b:c@example.com/x", "http://example.com/x"},
      {"https://example.com/get?token=abc&id=1", "https://example.com/get?\u2026"},
      {"https://u:p@example.com/get?token=abc#part", "https://example.com/get?\u2026#part"},
      {"https://example.com/page#frag?not-a-query", "https://example.com/page#frag?not-a-query"},
      {"https://example.com?x=1", "https://example.com?\u2026"},
      {"https://example.com/p@th?q=1", "https://example.com/p@th?\u2026"},
      {"magnet:?xt=urn:btih:abc&dn=name", "magnet:?\u2026"},
      {"torrent-file:/home/u/t.torrent", "torrent-file:/home/u/t.torrent"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_address(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velloran::log
