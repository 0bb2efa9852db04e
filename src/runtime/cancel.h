// The cancel signal: a flag that is set once, plus waiters that run when it is set, so that every
// wait of a task (a response, a body chunk, a retry pause, a limiter pause) can race it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velloran {

class CancelSignal {
 public:
  using Waiter = std::function<void()>;

  // Sets the flag and runs every registered waiter once, on the calling thread. Later calls do
  // nothing. Waiters must be quick: they usually post a wake-up somewhere else.
  void cancel();

  [[nodiscard]] bool is_cancelled() const noexcept { return cancelled.load(std::memory_order_acquire); }

  // Registers a waiter. When the signal is already set, the waiter runs at once (on this thread)
  // and 0 is returned; otherwise an id for remove_waiter.
  [[nodiscard]] std::uint64_t add_waiter(Waiter waiter);

  // Forgets a waiter. After this returns the waiter is not running and will never run.
  void remove_waiter(std::uint64_t id);

 private:
  std::atomic<bool> cancelled{false};
  // Waiters run under this lock, so remove_waiter cannot return while one is still running;
  // recursive so that a waiter may remove itself.
  std::recursive_mutex mutex;
  std::map<std::uint64_t, Waiter> waiters;
  std::uint64_t next_id = 1;
};

// Registration of one waiter for the lifetime of the object.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<CancelSignal> signal, CancelSignal::Waiter waiter);
  ~CancelRegistration() { reset(); }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  void reset();

 private:
  std::shared_ptr<CancelSignal> signal;
  std::uint64_t id = 0;
};

}  // namespace velloran
