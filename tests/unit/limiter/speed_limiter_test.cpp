#include "limiter/speed_limiter.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velloran::CancelSignal;
using velloran::LimiterTurn;
using velloran::SpeedLimiter;
using Clock = SpeedLimiter::Clock;

namespace {

// How long a take waits at `now`: nothing when it passes, else the limiter's answer.
std::optional<std::chrono::nanoseconds> wait_of(SpeedLimiter& limiter, std::uint64_t n, Clock::time_point now) {
  const auto ticket = limiter.take(n, now);
  if (!ticket) return std::nullopt;
  return limiter.wait_for(*ticket, now);
}

}  // namespace

TEST(SpeedLimiter, NoLimitPassesEverythingAndKeepsTokens) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(0, t0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.take(1u << 30, t0 + 1s));
  EXPECT_EQ(limiter.tokens(), 0.0);
}

TEST(SpeedLimiter, LimitSaturatesInsteadOfWrapping) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t kbps, bps;
  } cases[] = {{0, 0}, {1, 1024}, {64, 65536}, {max / 1024, (max / 1024) * 1024}, {max / 1024 + 1, max}, {max, max}};
  for (const auto& c : cases) {
    EXPECT_EQ(SpeedLimiter::bytes_per_second(c.kbps), c.bps) << c.kbps;
    EXPECT_EQ(SpeedLimiter(c.kbps).rate(), c.bps) << c.kbps;
  }
}

TEST(SpeedLimiter, LargeTakePassesWhenFullAndLeavesDebt) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(64, t0);  // 65536 B/s, capacity 16384
  // First refill cuts the starting second's worth down to the capacity, which is full.
  EXPECT_FALSE(limiter.take(1 << 20, t0));
  EXPECT_DOUBLE_EQ(limiter.tokens(), 16384.0 - 1048576.0);
  // The debt makes the next take wait, in steps of at most a quarter second.
  const auto ticket = limiter.take(16384, t0);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(limiter.wait_for(*ticket, t0), std::chrono::nanoseconds(250ms));
  EXPECT_TRUE(limiter.wait_for(*ticket, t0 + 15s));
  // The debt (1032192 bytes at 65536 B/s = 15.75 s) and the waiting take's own 16384 bytes
  // (0.25 s) are paid after 16 s.
  EXPECT_FALSE(limiter.wait_for(*ticket, t0 + 16s));
}

TEST(SpeedLimiter, ShortWaitIsTheMissingBytesOverTheRate) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(100, t0);  // 102400 B/s, capacity 25600
  EXPECT_FALSE(limiter.take(25600, t0));  // empties the bucket
  const auto ticket = limiter.take(10240, t0);
  ASSERT_TRUE(ticket);
  const auto wait = limiter.wait_for(*ticket, t0);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 0.1, 1e-6);
  EXPECT_FALSE(limiter.wait_for(*ticket, t0 + 100ms));
}

TEST(SpeedLimiter, RateChanges) {
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    std::uint64_t from, to;
    double tokens_after;
  } cases[] = {
      {"lowering cuts to one second of the new rate", 1000, 10, 10240.0},
      {"raising keeps the tokens", 10, 1000, 10240.0},
      {"switching off leaves at most zero", 10, 0, 0.0},
  };
  for (const auto& c : cases) {
    SpeedLimiter limiter(c.from, t0);
    limiter.set_rate(c.to, t0);
    EXPECT_DOUBLE_EQ(limiter.tokens(), c.tokens_after) << c.name;
  }
  // Time before a change earns nothing: a bucket emptied, then the rate set again a minute
  // later, starts from where it was.
  SpeedLimiter limiter(16, t0);  // 16384 B/s: capacity 16384
  EXPECT_FALSE(limiter.take(16384, t0));
  limiter.set_rate(16, t0 + 60s);
  EXPECT_TRUE(wait_of(limiter, 16384, t0 + 60s));
}

TEST(SpeedLimiter, SwitchedOnAgainStartsEmpty) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(64, t0);
  EXPECT_FALSE(limiter.take(100000, t0));  // debt
  limiter.set_rate(0, t0);
  EXPECT_LE(limiter.tokens(), 0.0);
  limiter.set_rate(64, t0 + 10s);
  EXPECT_TRUE(wait_of(limiter, 1, t0 + 10s));
}

// Two transfers sharing one limit get the limit together, not each.
TEST(SpeedLimiter, SharedBetweenTwoTransfers) {
  asio::io_context io;
  SpeedLimiter limiter(100);  // 102400 B/s
  std::atomic<std::uint64_t> taken{0};
  const auto start = Clock::now();
  for (int t = 0; t < 2; ++t) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (Clock::now() - start < 1500ms) {
        if (!co_await limiter.acquire(16384, nullptr)) co_return;
        taken += 16384;
      }
    }, asio::detached);
  }
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // One second's worth at the start, then the rate.
  const double expected = 102400.0 + 102400.0 * seconds;
  EXPECT_LT(static_cast<double>(taken), expected * 1.25);
  EXPECT_GT(static_cast<double>(taken), expected * 0.6);
}

// A slow limit must not hold up a pause or a removal: the wait ends with the cancel signal.
TEST(SpeedLimiter, AcquireEndsOnCancel) {
  asio::io_context io;
  SpeedLimiter limiter(1);  // 1024 B/s
  auto cancel = std::make_shared<CancelSignal>();
  std::optional<bool> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await limiter.acquire(16384, cancel);  // capacity is full: passes, leaves debt
    result = co_await limiter.acquire(1 << 20, cancel);
  }, asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
  });
  const auto start = Clock::now();
  io.run();
  canceller.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_LT(Clock::now() - start, 1s);
}

// Connections woken in the same order every time (as a loop over its list of transfers wakes
// them) still take turns: a chunk waits behind those asked for before it, never behind a later
// one, so no connection is starved by one that happens to wake first.
TEST(LimiterTurn, WaitersAreServedInTheOrderTheyCame) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(160, t0);  // 163840 B/s: one 16 KiB chunk every 100 ms
  constexpr int n = 3;
  constexpr std::uint64_t chunk = 16384;
  std::vector<std::unique_ptr<LimiterTurn>> turns;
  for (int i = 0; i < n; ++i) turns.push_back(std::make_unique<LimiterTurn>(&limiter));
  std::vector<Clock::time_point> resume(n, t0);
  std::vector<std::vector<double>> passes(n);
  const auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
  for (auto now = t0; now < t0 + 10s; now += 1ms)
    for (int i = 0; i < n; ++i)
      // A chunk that passes is followed by the next one at once, as from a full socket.
      while (resume[i] <= now) {
        if (const auto wait = turns[i]->try_take(chunk, now)) {
          resume[i] = now + *wait;
          break;
        }
        passes[i].push_back(seconds(now));
      }
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) {
    total += passes[i].size();
    double longest = 0;
    for (std::size_t k = 1; k < passes[i].size(); ++k) longest = std::max(longest, passes[i][k] - passes[i][k - 1]);
    // Three connections in line: each one's next chunk comes three chunks later.
    EXPECT_LE(longest, 0.3 + 0.002) << "connection " << i;
    // Past the bucket's first burst (which the first one to ask takes), equal shares.
    const auto later = [&](int j) { return std::count_if(passes[j].begin(), passes[j].end(), [](double at) { return at >= 1.0; }); };
    EXPECT_NEAR(static_cast<double>(later(i)), static_cast<double>(later(0)), 1.0) << "connection " << i;
  }
  // Together: the limit, plus the bucket's quarter second at the start.
  EXPECT_NEAR(static_cast<double>(total * chunk), 163840.0 * 10 + 40960, chunk);
}

// What a waiting chunk's turn depends on: the takes ahead of it, and the limit as it is now.
TEST(LimiterTurn, TurnFollowsWhatHappensAhead) {
  struct Case {
    const char* name;
    std::function<void(SpeedLimiter&, std::unique_ptr<LimiterTurn>&, Clock::time_point)> meanwhile;
    std::chrono::milliseconds due;
  } cases[] = {
      {"behind one waiting chunk", [](auto&, auto&, auto) {}, 2000ms},
      {"the one ahead ended while it waited", [](auto&, auto& ahead, auto) { ahead.reset(); }, 1000ms},
      {"the limit was raised", [](auto& l, auto&, auto t) { l.set_rate(32, t); }, 1000ms},
      {"the limit was switched off", [](auto& l, auto&, auto t) { l.set_rate(0, t); }, 0ms},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    SpeedLimiter limiter(16, t0);  // 16384 B/s, capacity 16384
    ASSERT_FALSE(limiter.take(16384, t0));  // the bucket is empty
    auto ahead = std::make_unique<LimiterTurn>(&limiter);
    LimiterTurn behind(&limiter);
    ASSERT_TRUE(ahead->try_take(16384, t0)) << c.name;
    ASSERT_TRUE(behind.try_take(16384, t0)) << c.name;
    c.meanwhile(limiter, ahead, t0);
    if (c.due > 0ms) {
      EXPECT_TRUE(behind.try_take(16384, t0 + c.due - 10ms)) << c.name;
    }
    EXPECT_FALSE(behind.try_take(16384, t0 + c.due)) << c.name;
  }
}

// curl may offer a paused chunk again grown by what arrived meanwhile: only the growth queues.
TEST(LimiterTurn, GrownChunkQueuesOnlyTheRest) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(16, t0);
  ASSERT_FALSE(limiter.take(16384, t0));
  LimiterTurn turn(&limiter);
  ASSERT_TRUE(turn.try_take(8192, t0));  // due after 0.5 s
  const auto wait = turn.try_take(16384, t0 + 500ms);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 0.25, 1e-6);  // the 8192 more
  EXPECT_FALSE(turn.try_take(16384, t0 + 1s));
  // Without a limit a turn never waits.
  LimiterTurn unlimited(nullptr);
  EXPECT_FALSE(unlimited.try_take(1 << 30, t0));
}
