#include "limiter/speed_limiter.h"

#include <atomic>
#include <limits>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velloran::CancelSignal;
using velloran::SpeedLimiter;
using Clock = SpeedLimiter::Clock;

TEST(SpeedLimiter, NoLimitPassesEverythingAndKeepsTokens) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(0, t0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.try_take(1u << 30, t0 + 1s));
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
  EXPECT_FALSE(limiter.try_take(1 << 20, t0));
  EXPECT_DOUBLE_EQ(limiter.tokens(), 16384.0 - 1048576.0);
  // The debt makes the next take wait, in steps of at most a quarter second.
  auto wait = limiter.try_take(16384, t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, std::chrono::nanoseconds(250ms));
  // After 16 s the debt (1032192 bytes at 65536 B/s = 15.75 s) is repaid and 16384 bytes pass.
  EXPECT_FALSE(limiter.try_take(16384, t0 + 16s));
}

TEST(SpeedLimiter, ShortWaitIsTheMissingBytesOverTheRate) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(100, t0);  // 102400 B/s, capacity 25600
  EXPECT_FALSE(limiter.try_take(25600, t0));  // empties the bucket
  const auto wait = limiter.try_take(10240, t0);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(std::chrono::duration<double>(*wait).count(), 0.1, 1e-6);
  EXPECT_FALSE(limiter.try_take(10240, t0 + 100ms));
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
  EXPECT_FALSE(limiter.try_take(16384, t0));
  limiter.set_rate(16, t0 + 60s);
  EXPECT_TRUE(limiter.try_take(16384, t0 + 60s));
}

TEST(SpeedLimiter, SwitchedOnAgainStartsEmpty) {
  const auto t0 = Clock::now();
  SpeedLimiter limiter(64, t0);
  EXPECT_FALSE(limiter.try_take(100000, t0));  // debt
  limiter.set_rate(0, t0);
  EXPECT_LE(limiter.tokens(), 0.0);
  limiter.set_rate(64, t0 + 10s);
  EXPECT_TRUE(limiter.try_take(1, t0 + 10s));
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
