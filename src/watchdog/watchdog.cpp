/*
 * Detects a main thread that no longer runs posted work by measuring how old its last heartbeat
 * is. Each round posts a closure that stores the clock's time in a shared atomic cell once the
 * main thread runs it, and a later round reads that cell back. `arm()` has to come before
 * `round()`, because it sets the baselines that ages and gaps are measured from. Checking, writing
 * a report and pruning old ones all happen in sequence on the watchdog's own thread.
 */
#include "watchdog/watchdog.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "log/log.h"
#include "watchdog/hang_report.h"

namespace velloran::watchdog {
namespace {

auto logger() { return log::get("velloran_lib::watchdog"); }

bool boottime_ns(std::int64_t& out) {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return false;
  out = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return true;
}

}  // namespace

BoottimeClock::BoottimeClock() { valid_ = boottime_ns(start_ns_); }

// An unreadable clock gives 0, which makes both gap and age 0 in `round()`, so a clock failure is
// not reported as a hang.
std::uint64_t BoottimeClock::now_ms() {
  std::int64_t ns = 0;
  if (!valid_ || !boottime_ns(ns) || ns < start_ns_) return 0;
  return static_cast<std::uint64_t>((ns - start_ns_) / 1'000'000);
}

std::int64_t BoottimeClock::wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
}

void BoottimeClock::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

UiWatchdog::UiWatchdog(std::shared_ptr<WatchdogClock> clock, PostToMain post, std::filesystem::path dumps_folder,
                       pid_t main_tid, WatchdogTiming timing)
    : clock_(std::move(clock)),
      post_(std::move(post)),
      dumps_folder_(std::move(dumps_folder)),
      main_tid_(main_tid),
      timing_(timing) {
  // The default writer captures `this` to reach `main_tid_`, so the watchdog must stay at one
  // address while this writer is in use.
  writer_ = [this](const std::filesystem::path& folder, std::int64_t wall, std::uint64_t stalled) {
    auto outcome = write_hang_report(folder, ::getpid(), wall, main_tid_, stalled);
    if (!outcome.created) {
      logger()->error("ui-watchdog: cannot create dump file: {}", outcome.error);
    } else if (outcome.written) {
      logger()->error("ui-watchdog: wrote hang dump: {}", outcome.path.string());
    } else {
      logger()->error("ui-watchdog: writing the hang report failed: {}", outcome.error);
      // A partial report is deleted; the error code keeps a failed removal from throwing.
      std::error_code ec;
      std::filesystem::remove(outcome.path, ec);
    }
  };
}

void UiWatchdog::post_heartbeat() {
  // The closure holds the cell and the clock, so it stays valid even if it runs late.
  (void)post_([cell = heartbeat_, clock = clock_] { cell->store(clock->now_ms()); });
}

void UiWatchdog::arm() {
  std::error_code ec;
  std::filesystem::create_directories(dumps_folder_, ec);
  // Hang reports hold thread names and a backtrace of the program: the user's alone, as the
  // rest of the data folder.
  std::filesystem::permissions(dumps_folder_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  prepare_backtraces();
  // A main thread that never runs its first heartbeat hangs from this moment on.
  armed_at_ = clock_->now_ms();
  post_heartbeat();
  clock_->sleep(timing_.first_wait);
  logger()->info("ui-watchdog armed (stall threshold {}s)", timing_.stall_threshold_ms / 1000);
  // Read after the first wait, so that the first round's gap covers one period and not the wait as
  // well.
  previous_ = clock_->now_ms();
  healthy_ = true;
}

void UiWatchdog::round() {
  clock_->sleep(timing_.period);
  const std::uint64_t now = clock_->now_ms();
  // Read before the next post, so this is an earlier round's heartbeat; with a 2000 ms period a
  // responsive thread shows an age near 2000.
  const std::uint64_t hb = heartbeat_->load();
  post_heartbeat();
  const std::uint64_t gap = now > previous_ ? now - previous_ : 0;
  previous_ = now;
  // A suspend ages the heartbeat too, so the round ends before the age check. From 20,000 to
  // 95,000 ms the gap is 75,000: logged as 75 s, with `healthy_` left alone.
  if (gap > timing_.suspend_threshold_ms) {
    logger()->info("ui-watchdog: system resumed after ~{} s suspend; not a UI hang", gap / 1000);
    return;
  }
  // With the default timing and no heartbeat ever run, rounds fall near 7000, 9000 and 11,000 ms;
  // the third is the first above 10,000 and reports.
  const std::uint64_t last = hb != 0 ? hb : armed_at_;
  const std::uint64_t age = now > last ? now - last : 0;
  if (age <= timing_.stall_threshold_ms) {
    if (!healthy_) logger()->info("ui-watchdog: UI thread recovered");
    healthy_ = true;
    return;
  }
  if (!healthy_) return;  // one report per hang
  healthy_ = false;
  logger()->error("ui-watchdog: UI thread unresponsive for ~{} ms \u2014 writing dump", age);
  report_hang(age);
}

void UiWatchdog::report_hang(std::uint64_t age_ms) {
  writer_(dumps_folder_, clock_->wall_seconds(), age_ms);
  // Pruning follows writing, so the new report counts towards the number kept.
  prune_dump_files(dumps_folder_, timing_.dumps_kept);
}

void UiWatchdog::run() {
  arm();
  while (true) round();
}

bool start_ui_watchdog(PostToMain post, std::filesystem::path dumps_folder, WatchdogTiming timing) {
  // Taken here because inside the new thread the call would return the watchdog's own id.
  const auto main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  prepare_backtraces();
  try {
    auto watchdog = std::make_shared<UiWatchdog>(std::make_shared<BoottimeClock>(), std::move(post),
                                                 std::move(dumps_folder), main_tid, timing);
    // The lambda's copy of the pointer keeps the watchdog alive after this function returns.
    std::thread([watchdog] {
      ::pthread_setname_np(::pthread_self(), "ui-watchdog");
      watchdog->run();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velloran::watchdog
