// The one token bucket through which every HTTP transfer passes its received bytes, so that all
// downloads together stay under the user's speed limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "runtime/cancel.h"

namespace velloran {

class SpeedLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A waiter never sleeps longer than this, so a raised or removed limit is noticed quickly.
  static constexpr std::chrono::milliseconds max_wait{250};

  // `speed_limit_kbps` in KiB per second; 0 means no limit. The bucket starts with one second's
  // worth of bytes.
  explicit SpeedLimiter(std::uint64_t speed_limit_kbps, Clock::time_point now = Clock::now());

  // Changes the limit in place for every running transfer. Time before the change earns nothing.
  void set_rate(std::uint64_t speed_limit_kbps, Clock::time_point now = Clock::now());

  // One refill-and-take step: takes `n` bytes and returns nothing when they may pass now,
  // otherwise leaves the bucket as refilled and returns how long to sleep before trying again.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> try_take(std::uint64_t n,
                                                                 Clock::time_point now = Clock::now());

  // Waits until `n` bytes may pass. Returns false, without taking, when the signal is set first.
  [[nodiscard]] asio::awaitable<bool> acquire(std::uint64_t n, std::shared_ptr<CancelSignal> cancel);

  [[nodiscard]] std::uint64_t rate() const;
  [[nodiscard]] double tokens() const;

  // Bytes per second for a limit in KiB per second; saturates instead of wrapping.
  [[nodiscard]] static std::uint64_t bytes_per_second(std::uint64_t speed_limit_kbps) noexcept;

 private:
  mutable std::mutex mutex;
  std::uint64_t rate_bps;
  double token_count;
  Clock::time_point last_refill;
};

}  // namespace velloran
