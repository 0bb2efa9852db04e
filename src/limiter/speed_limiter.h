// The one token bucket through which every HTTP transfer passes its received bytes, so that all
// downloads together stay under the user's speed limit, each served in its turn.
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

  // A take that had to wait for its turn: its bytes may pass once the bucket has earned them and
  // everything taken before them. Takes are served in the order they came, so a transfer that
  // wakes late is not overtaken by one that happens to wake first.
  struct Ticket {
    double position = 0;  // in bytes taken since the limiter was built
  };

  // `speed_limit_kbps` in KiB per second; 0 means no limit. The bucket starts with one second's
  // worth of bytes.
  explicit SpeedLimiter(std::uint64_t speed_limit_kbps, Clock::time_point now = Clock::now());

  // Changes the limit in place for every running transfer. Time before the change earns nothing.
  void set_rate(std::uint64_t speed_limit_kbps, Clock::time_point now = Clock::now());

  // Takes `n` bytes. Returns nothing when they may pass now; otherwise they are taken in turn,
  // behind every waiting take, and the ticket says when they may pass (`wait_for`).
  [[nodiscard]] std::optional<Ticket> take(std::uint64_t n, Clock::time_point now = Clock::now());

  // Nothing when the ticket's bytes may pass now (always, while there is no limit); otherwise how
  // long to wait before asking again, at most `max_wait`.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> wait_for(const Ticket& ticket,
                                                                 Clock::time_point now = Clock::now());

  // Bytes taken and then not used (a transfer that ended while it waited): the takes behind them
  // need not wait for them.
  void give_back(std::uint64_t n);

  // Waits until `n` bytes may pass. Returns false when the signal is set first; the bytes are
  // then given back.
  [[nodiscard]] asio::awaitable<bool> acquire(std::uint64_t n, std::shared_ptr<CancelSignal> cancel);

  [[nodiscard]] std::uint64_t rate() const;
  [[nodiscard]] double tokens() const;

  // Bytes per second for a limit in KiB per second; saturates instead of wrapping.
  [[nodiscard]] static std::uint64_t bytes_per_second(std::uint64_t speed_limit_kbps) noexcept;

 private:
  void refill(Clock::time_point now);

  mutable std::mutex mutex;
  std::uint64_t rate_bps;
  // Bytes that may pass now; below 0 while takes wait for their turn (or after a large take).
  double token_count;
  // Bytes taken since the start, those waiting included. The bucket has earned every take whose
  // ticket lies at or below taken + tokens.
  double taken = 0;
  Clock::time_point last_refill;
};

// One connection's use of the shared limiter, for a body sink on the transfer thread: asks for
// each chunk, and remembers the bytes it already waits for, so that a chunk offered again after
// its pause passes on its ticket instead of queueing anew. Gives back what it took and did not use.
class LimiterTurn {
 public:
  explicit LimiterTurn(SpeedLimiter* limiter) : limiter(limiter) {}
  ~LimiterTurn();
  LimiterTurn(const LimiterTurn&) = delete;
  LimiterTurn& operator=(const LimiterTurn&) = delete;

  // Nothing when the `n` bytes may pass now; otherwise how long to pause before offering them again.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> try_take(
      std::uint64_t n, SpeedLimiter::Clock::time_point now = SpeedLimiter::Clock::now());

 private:
  SpeedLimiter* limiter;
  std::optional<SpeedLimiter::Ticket> waiting;
  std::uint64_t held = 0;  // bytes taken for this connection and not yet passed
};

}  // namespace velloran
