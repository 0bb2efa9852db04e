#include "limiter/speed_limiter.h"

#include <algorithm>
#include <limits>

#include "runtime/wakeup.h"

namespace velloran {

namespace {

double capacity_of(double rate) { return std::max(0.25 * rate, 16384.0); }

// A ticket within half a byte of what the bucket earned is due: the sum of many small refills
// need not add up exactly to the wait that was computed from it.
constexpr double kDueSlack = 0.5;

}  // namespace

std::uint64_t SpeedLimiter::bytes_per_second(std::uint64_t kbps) noexcept {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return kbps > max / 1024 ? max : kbps * 1024;
}

SpeedLimiter::SpeedLimiter(std::uint64_t kbps, Clock::time_point now)
    : rate_bps(bytes_per_second(kbps)), token_count(static_cast<double>(rate_bps)), last_refill(now) {}

void SpeedLimiter::set_rate(std::uint64_t kbps, Clock::time_point now) {
  std::lock_guard lock(mutex);
  rate_bps = bytes_per_second(kbps);
  token_count = std::min(token_count, static_cast<double>(rate_bps));
  last_refill = now;
}

void SpeedLimiter::refill(Clock::time_point now) {
  const double elapsed = now > last_refill ? std::chrono::duration<double>(now - last_refill).count() : 0.0;
  last_refill = now;
  const double rate = static_cast<double>(rate_bps);
  token_count = std::min(token_count + elapsed * rate, capacity_of(rate));
}

std::optional<SpeedLimiter::Ticket> SpeedLimiter::take(std::uint64_t n, Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (rate_bps == 0) return std::nullopt;
  refill(now);
  const double need = static_cast<double>(n);
  // While anyone waits the bucket is in debt, so a newcomer never passes ahead of a waiter. A
  // full bucket lets a take larger than it through at once; the debt makes the next ones wait.
  const bool now_ok = token_count >= need || token_count >= capacity_of(static_cast<double>(rate_bps));
  token_count -= need;
  taken += need;
  if (now_ok) return std::nullopt;
  return Ticket{taken};
}

std::optional<std::chrono::nanoseconds> SpeedLimiter::wait_for(const Ticket& ticket, Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (rate_bps == 0) return std::nullopt;
  refill(now);
  const double missing = ticket.position - (taken + token_count);
  if (missing <= kDueSlack) return std::nullopt;
  const double wait = std::min(missing / static_cast<double>(rate_bps),
                               std::chrono::duration<double>(max_wait).count());
  // Never ask for a zero sleep: that would spin instead of letting the tokens grow.
  return std::max(std::chrono::nanoseconds(1000),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
}

void SpeedLimiter::give_back(std::uint64_t n) {
  std::lock_guard lock(mutex);
  // Switched off, the bucket stays as it is, so that switching on again starts from it.
  if (rate_bps == 0) return;
  token_count = std::min(token_count + static_cast<double>(n), capacity_of(static_cast<double>(rate_bps)));
}

asio::awaitable<bool> SpeedLimiter::acquire(std::uint64_t n, std::shared_ptr<CancelSignal> cancel) {
  if (cancel && cancel->is_cancelled()) co_return false;
  const auto ticket = take(n);
  if (!ticket) co_return true;
  for (;;) {
    const auto wait = wait_for(*ticket);
    if (!wait) co_return true;
    if (!co_await sleep_unless_cancelled(*wait, cancel)) {
      give_back(n);
      co_return false;
    }
  }
}

std::uint64_t SpeedLimiter::rate() const {
  std::lock_guard lock(mutex);
  return rate_bps;
}

double SpeedLimiter::tokens() const {
  std::lock_guard lock(mutex);
  return token_count;
}

LimiterTurn::~LimiterTurn() {
  if (limiter && held != 0) limiter->give_back(held);
}

std::optional<std::chrono::nanoseconds> LimiterTurn::try_take(std::uint64_t n, SpeedLimiter::Clock::time_point now) {
  if (!limiter) return std::nullopt;
  if (waiting) {
    if (auto wait = limiter->wait_for(*waiting, now)) return wait;
    waiting.reset();
  }
  // A chunk offered again may have grown while the connection was paused: only the rest queues.
  if (held < n) {
    const auto more = n - held;
    held = n;
    if (auto ticket = limiter->take(more, now)) {
      if (auto wait = limiter->wait_for(*ticket, now)) {
        waiting = ticket;
        return wait;
      }
    }
  }
  held -= n;
  return std::nullopt;
}

}  // namespace velloran
