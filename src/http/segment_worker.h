// One connection of a segmented transfer: claims a range, fetches it with a Range request,
// writes it at its place in the part file through the shared limiter, steals half of the largest
// remaining range when its own is done, and decides after each failure whether to retry, give up
// its connection, or stop the whole download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "http/client.h"
#include "http/segments.h"
#include "limiter/speed_limiter.h"
#include "runtime/cancel.h"

namespace velloran {

// Time constants of the workers; tests shorten them.
struct WorkerTiming {
  std::chrono::milliseconds start_spacing{60};  // worker i starts i times this late
  std::chrono::milliseconds stall{8'000};       // no body bytes for this long: reconnect
  std::chrono::milliseconds retry_base{400};    // waits are base × 2^min(n, 5), at most retry_max
  std::chrono::milliseconds retry_max{10'000};
  std::uint32_t max_retries = 12;
};

// The first fatal text of any worker of a transfer.
struct FailureSlot {
  std::mutex mutex;
  std::optional<std::string> text;
  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  [[nodiscard]] bool is_set() {
    std::lock_guard lock(mutex);
    return text.has_value();
  }
  [[nodiscard]] std::optional<std::string> take() {
    std::lock_guard lock(mutex);
    auto out = std::move(text);
    text.reset();
    return out;
  }
};

struct SegmentWorker {
  std::uint32_t index = 0;
  std::shared_ptr<HttpClient> client;
  RequestFields fields;
  std::string url;   // the final address after the first request's redirects
  std::string link;  // the download's own address: its credentials stay on its origin
  std::shared_ptr<LiveTransfer> live;
  std::shared_ptr<SpeedLimiter> limiter;
  std::shared_ptr<CancelSignal> cancel;
  std::shared_ptr<FailureSlot> failure;
  std::shared_ptr<std::atomic<std::uint32_t>> running;
  // Set when nothing is left for a worker to start on: every byte is written, a worker failed
  // for good, or the job was cancelled. Ends the start delays of workers still waiting.
  std::shared_ptr<CancelSignal> settled;
  // The driver's first answer, still unread, and the range it serves (when it serves one).
  std::unique_ptr<HttpResponse> handed_over;
  std::optional<std::size_t> handed_over_index;
  WorkerTiming timing;
};

// Ends when cancelled, on a fatal error (its own or another worker's), when it retires, or when
// nothing is left to claim. Reports only through the live transfer, the slot and the counters.
[[nodiscard]] asio::awaitable<void> run_segment_worker(SegmentWorker worker);

// The texts of answers the job treats as final.
inline constexpr const char* access_denied_text =
    "Access denied by the server (403). The link may need a login or has expired.";
inline constexpr const char* not_found_text = "File not found on the server (404).";
inline constexpr const char* file_changed_text =
    "The file changed on the server (size mismatch). Restart the download.";

}  // namespace velloran
