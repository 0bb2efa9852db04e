// The UI watchdog: a plain thread that checks every few seconds whether the main thread still runs
// posted work, writes one hang report per hang, and tells a system sleep apart from a hang.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace velloran::watchdog {

struct WatchdogTiming {
  std::chrono::milliseconds first_wait{5000};
  std::chrono::milliseconds period{2000};
  std::uint64_t stall_threshold_ms = 10'000;    // a heartbeat older than this is a hang
  std::uint64_t suspend_threshold_ms = 12'000;  // a longer gap between rounds is a system sleep
  std::size_t dumps_kept = 5;
};

// Time as the watchdog sees it; tests replace it.
class WatchdogClock {
 public:
  virtual ~WatchdogClock() = default;
  // Whole milliseconds since the watchdog started, counting time spent suspended; 0 when unknown.
  [[nodiscard]] virtual std::uint64_t now_ms() = 0;
  // Seconds since the Unix epoch, for the report's name.
  [[nodiscard]] virtual std::int64_t wall_seconds() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// CLOCK_BOOTTIME goes on while the machine sleeps, so a suspend shows as one long gap between two
// rounds instead of as a stale heartbeat.
class BoottimeClock final : public WatchdogClock {
 public:
  BoottimeClock();
  std::uint64_t now_ms() override;
  std::int64_t wall_seconds() override;
  void sleep(std::chrono::milliseconds duration) override;

 private:
  std::int64_t start_ns_ = 0;
  bool valid_ = false;
};

// The time of the last heartbeat the main thread ran, in the clock's milliseconds; 0 = none yet.
using HeartbeatCell = std::atomic<std::uint64_t>;

// Hands a closure to the main thread's loop; false when the loop no longer takes work.
using PostToMain = std::function<bool(std::function<void()>)>;

// Writes the hang report; the default writes the text report of hang_report.h.
using ReportWriter = std::function<void(const std::filesystem::path& folder, std::int64_t wall_seconds,
                                        std::uint64_t stalled_ms)>;

class UiWatchdog {
 public:
  UiWatchdog(std::shared_ptr<WatchdogClock> clock, PostToMain post, std::filesystem::path dumps_folder,
             pid_t main_tid, WatchdogTiming timing = {});

  // Replaces how a report is written (tests).
  void set_report_writer(ReportWriter writer) { writer_ = std::move(writer); }

  // Creates the folder (0700), posts the first heartbeat, waits the first wait and logs that it is
  // armed. Until a heartbeat has run, the main thread's silence is counted from the first post.
  void arm();
  // One round: sleep one period, then check.
  void round();
  // arm() then rounds for ever; the body of the "ui-watchdog" thread.
  [[noreturn]] void run();

  [[nodiscard]] const std::shared_ptr<HeartbeatCell>& heartbeat() const { return heartbeat_; }

 private:
  void post_heartbeat();
  void report_hang(std::uint64_t age_ms);

  std::shared_ptr<WatchdogClock> clock_;
  PostToMain post_;
  std::filesystem::path dumps_folder_;
  pid_t main_tid_;
  WatchdogTiming timing_;
  std::shared_ptr<HeartbeatCell> heartbeat_ = std::make_shared<HeartbeatCell>(0);
  ReportWriter writer_;
  std::uint64_t armed_at_ = 0;
  std::uint64_t previous_ = 0;
  bool healthy_ = true;
};

// Starts the detached "ui-watchdog" thread. The calling thread must be the main thread (its id is
// what the report's call stack is taken from). False when the thread cannot be created.
bool start_ui_watchdog(PostToMain post, std::filesystem::path dumps_folder, WatchdogTiming timing = {});

}  // namespace velloran::watchdog
