#include "log/log.h"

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

}  // namespace
}  // namespace velloran::log
