#include "limiter/speed_limiter.h"

#include <algorithm>
#include <limits>

#include "runtime/wakeup.h"

namespace velloran {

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

std::optional<std::chrono::nanoseconds> SpeedLimiter::try_take(std::uint64_t n, Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (rate_bps == 0) return std::nullopt;
  const double elapsed = now > last_refill ? std::chrono::duration<double>(now - last_refill).count() : 0.0;
  last_refill = now;
  const double rate = static_cast<double>(rate_bps);
  const double need = static_cast<double>(n);
  const double capacity = std::max(0.25 * rate, 16384.0);
  token_count = std::min(token_count + elapsed * rate, capacity);
  if (token_count >= need || token_count >= capacity) {
    token_count -= need;
    return std::nullopt;
  }
  const double wait = std::min((need - token_count) / rate, 0.25);
  // Never ask for a zero sleep: that would spin instead of letting the tokens grow.
  return std::max(std::chrono::nanoseconds(1000),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
}

asio::awaitable<bool> SpeedLimiter::acquire(std::uint64_t n, std::shared_ptr<CancelSignal> cancel) {
  for (;;) {
    if (cancel && cancel->is_cancelled()) co_return false;
    const auto wait = try_take(n);
    if (!wait) co_return true;
    if (!co_await sleep_unless_cancelled(*wait, cancel)) co_return false;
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

}  // namespace velloran
