// The watchdog thread against a real GLib main loop whose thread gets stuck.
#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/main_queue.h"
#include "log/log.h"
#include "watchdog/hang_report.h"
#include "watchdog/watchdog.h"

// The C name and noinline keep this a frame of its own with an unmangled name, which the test
// later searches for in the dump's text.
extern "C" __attribute__((noinline)) void velloran_test_block_main(int ms) {
  ::usleep(static_cast<useconds_t>(ms) * 1000);
  // With something left to do after usleep, the compiler cannot turn that call into a tail jump,
  // which would take this frame off the stack for the whole sleep.
  asm volatile("" ::: "memory");
}

namespace velloran::watchdog {
namespace {

void run_loop_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    // FALSE keeps the iteration from blocking, so the deadline is checked even when no source is
    // ready; the 5 ms sleep avoids spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(WatchdogLoop, StuckMainThreadGivesOneReportWithItsStackThenRecovers) {
  log::ScopedCapture capture;
  char pattern[] = "/tmp/velloran-watchdog-XXXXXX";
  const std::filesystem::path folder = std::filesystem::path(::mkdtemp(pattern)) / "dumps";
  WatchdogTiming timing;
  timing.first_wait = std::chrono::milliseconds(100);
  timing.period = std::chrono::milliseconds(200);
  // The 2500 ms block below has to stay between this threshold and the 5000 ms of
  // suspend_threshold_ms.
  timing.stall_threshold_ms = 1000;
  timing.suspend_threshold_ms = 5000;
  ASSERT_TRUE(start_ui_watchdog(framework::post_to_main, folder, timing));

  run_loop_for(std::chrono::milliseconds(800));  // healthy: heartbeats run
  velloran_test_block_main(2500);                // stuck
  run_loop_for(std::chrono::milliseconds(800));  // recovered

  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
      if (l.target == "velloran_lib::watchdog") out.push_back(l.text);
    }
    return out;
  }();
  int unresponsive = 0, wrote = 0, recovered = 0;
  for (const auto& t : texts) {
    unresponsive += t.starts_with("ui-watchdog: UI thread unresponsive for ~") ? 1 : 0;
    wrote += t.starts_with("ui-watchdog: wrote hang dump: ") ? 1 : 0;
    recovered += t == "ui-watchdog: UI thread recovered" ? 1 : 0;
  }
  // The block outlasts the stall threshold by 1500 ms, more than seven periods of 200 ms, yet must
  // be reported once.
  EXPECT_EQ(unresponsive, 1);
  EXPECT_EQ(wrote, 1);
  EXPECT_EQ(recovered, 1);

  const auto dumps = list_dump_files(folder);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(dumps[0].filename().string().starts_with("velloran-HUNG-" + std::to_string(::getpid()) + "-"));
  std::ifstream in(dumps[0]);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find(" ui-watchdog running"), std::string::npos) << s.str();
  EXPECT_NE(s.str().find("velloran_test_block_main"), std::string::npos) << s.str();
  // folder is the dumps subfolder, so its parent is the one mkdtemp made.
  std::filesystem::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace velloran::watchdog
