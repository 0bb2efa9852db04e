// Several threads add, pause, resume and remove downloads while the tick loop runs, for a while
// (30 s, or VELLORAN_STRESS_SECONDS): meant for the thread sanitizer. Nothing may deadlock, the
// running count never exceeds the limit, and no record stays active without a job at the end.
#include <cstdlib>
#include <random>

#include "manager_fixture.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

class StressTest : public ManagerFixture {};

// Text that is not a number gives 0 seconds, as atoi does; the main thread's sampling loop then
// ends at once.
std::chrono::seconds stress_duration() {
  if (const char* s = std::getenv("VELLORAN_STRESS_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return 30s;
}

}  // namespace

TEST_F(StressTest, ConcurrentCommandsAndTheTickLoop) {
  // At 2 MiB/s, 512 KiB takes about a quarter of a second on one connection, long enough for
  // commands to hit downloads in mid-transfer.
  for (int i = 0; i < 8; ++i) {
    auto f = serve("/s" + std::to_string(i), 512 << 10, static_cast<unsigned>(i + 1));
    f->options.rate = 2 << 20;
  }
  constexpr std::uint32_t limit = 3;
  start_manager([](Settings& s) {
    s.maxParallel = limit;
    s.autoRetry = 2;
  });
  auto stop_ticks = std::make_shared<CancelSignal>();
  auto ticking = asio::co_spawn(runtime.new_strand(), run_tick_loop(manager, stop_ticks), asio::use_future);

  std::atomic<bool> go{true};
  std::atomic<std::size_t> most{0};
  std::mutex ids_mutex;
  std::vector<std::string> ids;
  // Returns a copy and releases the lock, so commands run without ids_mutex and really overlap.
  // Another thread may remove the same download before the caller uses the id, so commands must
  // cope with ids that are gone.
  auto pick = [&](std::mt19937& rng) -> std::optional<std::string> {
    std::lock_guard lock(ids_mutex);
    if (ids.empty()) return std::nullopt;
    return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Fixed seeds, 1 to 4, give each thread the same sequence of random numbers on every run;
      // how the threads interleave still varies.
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      while (go) {
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
          case 0:
          // Two of the six values add, against one for remove, so the list tends to grow and the
          // queue stays supplied.
          case 1: {
            auto d = add("/s" + std::to_string(std::uniform_int_distribution<int>(0, 7)(rng)));
            std::lock_guard lock(ids_mutex);
            if (!d.id.empty()) ids.push_back(d.id);
            break;
          }
          case 2:
            if (auto id = pick(rng)) pause_download(*manager, *id);
            break;
          case 3:
            if (auto id = pick(rng)) resume_download(*manager, *id);
            break;
          case 4:
            if (auto id = pick(rng)) {
              // The id leaves the list only after the removal has finished, so other threads can
              // pause, resume or remove the download meanwhile. Erasing an id that is already gone
              // does nothing.
              run(remove_download(manager, *id, std::uniform_int_distribution<int>(0, 1)(rng) == 1));
              std::lock_guard lock(ids_mutex);
              std::erase(ids, *id);
            }
            break;
          case 5:
            start_queued(*manager);
            break;
        }
        most = std::max(most.load(), running());
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 30)(rng)));
      }
    });
  const auto until = std::chrono::steady_clock::now() + stress_duration();
  while (std::chrono::steady_clock::now() < until) {
    // Sampled here every 2 ms as well as after each command, to catch peaks that occur while the
    // workers sleep or wait.
    most = std::max(most.load(), running());
    std::this_thread::sleep_for(2ms);
  }
  go = false;
  // The workers must be joined before the final pause, or one could add or resume a download after
  // it and leave a job running.
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), limit);

  pause_all_downloads(*manager);
  ASSERT_TRUE(wait_no_jobs(30s)) << "a job did not end";
  // The tick loop runs on until the jobs have ended, so their winding down is exercised beside it
  // too. The get() waits for the loop to finish and rethrows an exception that escaped it.
  stop_ticks->cancel();
  ticking.get();
  // No record is left active without a job.
  auto list = manager->store->downloads.read();
  for (const auto& d : *list) EXPECT_FALSE(is_active(d.status)) << d.id << " " << to_text(d.status);
}
