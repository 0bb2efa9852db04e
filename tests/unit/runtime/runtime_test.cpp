/*
 * Exercises cancellation signals, awaitable wake-ups, the logging of failed detached tasks and the
 * blocking pool. Coroutines run on a strand of a real Runtime while the test thread blocks on a
 * future for their result. The cancel signal is first tried alone with plain callbacks and then
 * used from another thread to end a sleeping coroutine. Delays are a few milliseconds, and the
 * upper time bound is far larger, so a slow machine does not fail the tests.
 */
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/cancel.h"
#include "runtime/detached.h"
#include "runtime/runtime.h"
#include "runtime/wakeup.h"

using namespace std::chrono_literals;
using namespace velloran;

// The second cancel() must not run the waiter again, so first stays 1. On a signal already
// cancelled, add_waiter runs the callback before it returns and gives 0 as the id.
TEST(CancelSignal, WaitersRunOnceAndLateWaitersRunAtOnce) {
  CancelSignal signal;
  int first = 0, removed = 0, late = 0;
  (void)signal.add_waiter([&] { ++first; });
  const auto id = signal.add_waiter([&] { ++removed; });
  signal.remove_waiter(id);
  EXPECT_FALSE(signal.is_cancelled());
  signal.cancel();
  signal.cancel();
  EXPECT_TRUE(signal.is_cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(signal.add_waiter([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(CancelSignal, RegistrationEndsWithItsScope) {
  auto signal = std::make_shared<CancelSignal>();
  int runs = 0;
  { CancelRegistration reg(signal, [&] { ++runs; }); }
  // The inner block has already destroyed the registration, so its callback, which refers to a
  // local, must no longer run.
  signal->cancel();
  EXPECT_EQ(runs, 0);
}

TEST(Wakeup, NotifyDeadlineAndCancelledSleep) {
  Runtime runtime(2, 1);
  // Runs one coroutine to its end and returns its result; get() rethrows an exception that escaped
  // it. The body is a template parameter because the calls below return different types.
  auto run = [&](auto body) {
    return asio::co_spawn(runtime.new_strand(), body, asio::use_future).get();
  };
  // A wake-up given before the wait is kept.
  EXPECT_EQ(run([]() -> asio::awaitable<Wakeup::Result> {
              Wakeup w(co_await asio::this_coro::executor);
              w.notify();
              co_return co_await w.wait();
            }),
            Wakeup::Result::notified);
  // A wake-up from another thread ends the wait; without one the deadline does.
  EXPECT_EQ(run([]() -> asio::awaitable<Wakeup::Result> {
              Wakeup w(co_await asio::this_coro::executor);
              // The thread gets its own copy of w, so it never touches the coroutine's frame,
              // which may be gone by then. Notifying the copy must wake the wait on the original.
              std::thread t([w]() mutable {
                std::this_thread::sleep_for(20ms);
                w.notify();
              });
              // Destroying a thread that is still joinable would end the process, and joining here
              // would block the strand's thread instead of suspending the coroutine.
              t.detach();
              co_return co_await w.wait();
            }),
            Wakeup::Result::notified);
  EXPECT_EQ(run([]() -> asio::awaitable<Wakeup::Result> {
              Wakeup w(co_await asio::this_coro::executor);
              co_return co_await w.wait_until(Wakeup::Clock::now() + 10ms);
            }),
            Wakeup::Result::timed_out);
  auto cancel = std::make_shared<CancelSignal>();
  std::thread t([cancel] {
    std::this_thread::sleep_for(30ms);
    cancel->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run([cancel]() -> asio::awaitable<bool> { co_return co_await sleep_unless_cancelled(10s, cancel); }));
  // Far below the 10 s sleep, so only the cancel after 30 ms can have ended it. Without a signal,
  // as below, the sleep runs its full time and gives true.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  EXPECT_TRUE(run([]() -> asio::awaitable<bool> { co_return co_await sleep_unless_cancelled(5ms, nullptr); }));
}

TEST(Detached, TaskEndingWithAnExceptionIsLoggedAsAPanic) {
  log::ScopedCapture capture;
  log_detached_failure("tick loop", std::make_exception_ptr(std::runtime_error("disk gone")));
  // An int is not a std::exception and has no what(), so the text falls back to "unknown
  // exception".
  log_detached_failure("scan", std::make_exception_ptr(42));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].target, "velloran_lib");
  EXPECT_EQ(lines[0].text, "PANIC: task 'tick loop' panicked: disk gone");
  EXPECT_EQ(lines[1].text, "PANIC: task 'scan' panicked: unknown exception");
}

TEST(Runtime, BlockingPoolRunsOffTheTaskThreads) {
  Runtime runtime(1, 1);
  auto result = asio::co_spawn(runtime.new_strand(), [&]() -> asio::awaitable<bool> {
    // Taken before the co_await, so it names the thread running the coroutine, not the pool's.
    const auto here = std::this_thread::get_id();
    const auto there = co_await run_blocking(runtime.blocking_pool(), [] { return std::this_thread::get_id(); });
    co_return here != there;
  }, asio::use_future).get();
  EXPECT_TRUE(result);
}
