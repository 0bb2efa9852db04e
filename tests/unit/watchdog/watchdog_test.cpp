#include "watchdog/watchdog.h"

#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/scratch_dir.h"

namespace velloran::watchdog {
namespace {

// Time moves only when the watchdog sleeps; a scripted extra jump stands for a suspend.
class FakeClock final : public WatchdogClock {
 public:
  std::uint64_t now_ms() override { return broken ? 0 : now; }
  std::int64_t wall_seconds() override { return 1'700'000'000 + static_cast<std::int64_t>(now / 1000); }
  void sleep(std::chrono::milliseconds d) override {
    now += static_cast<std::uint64_t>(d.count()) + jump_next_sleep;
    jump_next_sleep = 0;
  }
  std::uint64_t now = 1;
  std::uint64_t jump_next_sleep = 0;
  bool broken = false;
};

// The main thread as the watchdog sees it: it runs posted heartbeats unless it is stuck.
struct FakeMain {
  bool stuck = false;
  bool never_ran = false;
  std::deque<std::function<void()>> waiting;
  bool post(std::function<void()> f) {
    waiting.push_back(std::move(f));
    if (!stuck && !never_ran) run_waiting();
    return true;
  }
  void run_waiting() {
    while (!waiting.empty()) {
      auto f = std::move(waiting.front());
      waiting.pop_front();
      f();
    }
  }
};

struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeMain main;
  std::vector<std::uint64_t> reports;  // stalled ms of each report
  UiWatchdog dog{clock, [this](std::function<void()> f) { return main.post(std::move(f)); },
                 "/nonexistent/velloran-dumps", 1};
  Rig() {
    dog.set_report_writer([this](const std::filesystem::path&, std::int64_t, std::uint64_t ms) { reports.push_back(ms); });
  }
  void set_stuck(bool s) {
    main.stuck = s;
    if (!s) main.run_waiting();  // queued heartbeats all run when it recovers
  }
};

std::vector<std::string> texts(log::ScopedCapture& c) {
  std::vector<std::string> out;
  for (const auto& l : c.lines()) {
    if (l.target == "velloran_lib::watchdog") out.push_back(l.text);
  }
  return out;
}

TEST(UiWatchdog, OneReportPerHangAndRecovery) {
  log::ScopedCapture capture;
  Rig rig;
  rig.dog.arm();
  // Round outcomes, each round 2 s: healthy for 3 rounds, stuck for 8 rounds (16 s), then healthy.
  for (int i = 0; i < 3; ++i) rig.dog.round();
  rig.set_stuck(true);
  std::vector<std::size_t> reports_after_round;
  for (int i = 0; i < 8; ++i) {
    rig.dog.round();
    reports_after_round.push_back(rig.reports.size());
  }
  // The last heartbeat ran at the start of being stuck; its age passes 10 s in the sixth round.
  EXPECT_EQ(reports_after_round, (std::vector<std::size_t>{0, 0, 0, 0, 0, 1, 1, 1}));
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0], 12'000u);
  rig.set_stuck(false);
  rig.dog.round();
  rig.dog.round();

  auto lines = texts(capture);
  EXPECT_EQ(lines, (std::vector<std::string>{"ui-watchdog armed (stall threshold 10s)",
                                             "ui-watchdog: UI thread unresponsive for ~12000 ms \u2014 writing dump",
                                             "ui-watchdog: UI thread recovered"}));
}

TEST(UiWatchdog, TwoSeparateHangsGiveTwoReports) {
  Rig rig;
  rig.dog.arm();
  for (int hang = 0; hang < 2; ++hang) {
    rig.dog.round();
    rig.set_stuck(true);
    for (int i = 0; i < 7; ++i) rig.dog.round();
    rig.set_stuck(false);
    rig.dog.round();
  }
  EXPECT_EQ(rig.reports.size(), 2u);
}

TEST(UiWatchdog, SuspendIsNotAHang) {
  log::ScopedCapture capture;
  Rig rig;
  rig.dog.arm();
  rig.dog.round();
  // The machine sleeps for an hour: nothing on the main thread ran meanwhile.
  rig.set_stuck(true);
  rig.clock->jump_next_sleep = 3'600'000;
  rig.dog.round();
  rig.set_stuck(false);
  rig.dog.round();
  rig.dog.round();
  EXPECT_TRUE(rig.reports.empty());
  auto lines = texts(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ui-watchdog: system resumed after ~3602 s suspend; not a UI hang");
}

// A main thread that hangs before it ran its first heartbeat is reported as well, its silence
// counted from the moment the watchdog posted that heartbeat; a clock that cannot tell the time
// reports nothing.
TEST(UiWatchdog, HangBeforeTheFirstHeartbeat) {
  struct Case {
    const char* name;
    bool clock_broken;
    std::vector<std::uint64_t> reports;
  } cases[] = {{"heartbeat never ran", false, {11'000}}, {"clock gives 0", true, {}}};
  for (const auto& c : cases) {
    Rig rig;
    rig.main.never_ran = true;
    rig.clock->broken = c.clock_broken;
    rig.dog.arm();
    for (int i = 0; i < 30; ++i) rig.dog.round();
    EXPECT_EQ(rig.reports, c.reports) << c.name;
  }
}

// Hang reports are the user's alone, like the rest of the data folder, whatever the umask and
// whatever mode an older version left the folder in.
TEST(UiWatchdog, DumpsFolderIsPrivate) {
  testing::ScratchDir scratch;
  const auto old_mask = ::umask(022);
  for (const bool existed : {false, true}) {
    const auto folder = scratch / (existed ? "old" : "new") / "dumps";
    if (existed) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms(0755));
    }
    FakeMain main;
    UiWatchdog dog(std::make_shared<FakeClock>(), [&](std::function<void()> f) { return main.post(std::move(f)); },
                   folder, 1);
    dog.arm();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ::umask(old_mask);
}

TEST(UiWatchdog, FolderThatCannotBeMadeIsLoggedAndTheWatchdogGoesOn) {
  log::ScopedCapture capture;
  auto clock = std::make_shared<FakeClock>();
  FakeMain main;
  UiWatchdog dog(clock, [&](std::function<void()> f) { return main.post(std::move(f)); },
                 "/proc/self/cannot-exist/dumps", 1);
  dog.arm();
  dog.round();
  main.stuck = true;
  for (int i = 0; i < 12; ++i) dog.round();
  bool saw = false;
  for (const auto& line : texts(capture)) saw |= line.starts_with("ui-watchdog: cannot create dump file: ");
  EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace velloran::watchdog
