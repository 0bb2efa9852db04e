// A wake-up that another thread can give to one waiting coroutine, with an optional deadline, and
// the cancellable sleep built on it. The coroutine must run on a strand (or a one-thread context):
// the wake-up is delivered by posting to the coroutine's own executor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/cancel.h"

namespace velloran {

class Wakeup {
 public:
  enum class Result { notified, timed_out };
  using Clock = std::chrono::steady_clock;

  explicit Wakeup(const asio::any_io_executor& executor);

  // Thread-safe. A wake-up given while nobody waits is kept for the next wait.
  void notify();

  [[nodiscard]] asio::awaitable<Result> wait_until(Clock::time_point deadline);
  [[nodiscard]] asio::awaitable<Result> wait() { return wait_until(Clock::time_point::max()); }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::mutex mutex;
    bool pending = false;
  };
  std::shared_ptr<State> state;
};

// Sleeps for `duration` unless the signal is set first. Returns false when cancelled.
[[nodiscard]] asio::awaitable<bool> sleep_unless_cancelled(std::chrono::nanoseconds duration,
                                                           std::shared_ptr<CancelSignal> cancel);

}  // namespace velloran
