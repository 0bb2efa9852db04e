#include "runtime/wakeup.h"

#include <optional>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velloran {

Wakeup::Wakeup(const asio::any_io_executor& executor) : state(std::make_shared<State>(executor)) {}

void Wakeup::notify() {
  {
    std::lock_guard lock(state->mutex);
    state->pending = true;
  }
  // The timer is only touched on its own executor; a cancel that arrives while nobody waits is
  // harmless because the flag above is checked before every wait.
  asio::post(state->timer.get_executor(), [s = state] { s->timer.cancel(); });
}

asio::awaitable<Wakeup::Result> Wakeup::wait_until(Clock::time_point deadline) {
  auto s = state;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->pending) {
        s->pending = false;
        co_return Result::notified;
      }
    }
    if (Clock::now() >= deadline) co_return Result::timed_out;
    s->timer.expires_at(deadline);
    std::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      std::lock_guard lock(s->mutex);
      if (s->pending) {
        s->pending = false;
        co_return Result::notified;
      }
      co_return Result::timed_out;
    }
    // Cancelled: either our wake-up (the flag is set) or a stale cancel from an earlier one.
  }
}

asio::awaitable<bool> sleep_unless_cancelled(std::chrono::nanoseconds duration, std::shared_ptr<CancelSignal> cancel) {
  if (cancel && cancel->is_cancelled()) co_return false;
  Wakeup wake(co_await asio::this_coro::executor);
  std::optional<CancelRegistration> registration;
  if (cancel) registration.emplace(cancel, [wake]() mutable { wake.notify(); });
  const auto result = co_await wake.wait_until(Wakeup::Clock::now() + duration);
  co_return result == Wakeup::Result::timed_out && !(cancel && cancel->is_cancelled());
}

}  // namespace velloran
