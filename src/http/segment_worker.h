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
#include "http/failure.h"
#include "http/segments.h"
#include "http/validators.h"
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

// The fatal failure of a worker of a transfer, which ends the transfer: its text and its kind.
struct FailureSlot {
  struct Failure {
    std::string text;
    HttpFailure why;
  };
  std::mutex mutex;
  std::optional<Failure> failure;
  void set(std::string value, HttpFailure why) {
    std::lock_guard lock(mutex);
    failure = Failure{std::move(value), why};
  }
  [[nodiscard]] bool is_set() {
    std::lock_guard lock(mutex);
    return failure.has_value();
  }
  [[nodiscard]] std::optional<Failure> take() {
    std::lock_guard lock(mutex);
    auto out = std::move(failure);
    failure.reset();
    return out;
  }
};

// Set by the first worker that finds the transfer cannot go on in ranges: the server does not
// honour them after all (a range answered 200 with the whole file, 206 without a usable
// Content-Range or with a Content-Encoding, or range answers that cannot be placed, again and
// again), or an answer leaves in doubt whether its bytes are of the file the others
// hold (another validator, a redirect to elsewhere). The other workers stop and the driver
// fetches the file as one stream, from that 200 answer when it has one: one answer is one
// consistent copy of the file.
struct RangeFallback {
  std::mutex mutex;
  bool triggered = false;
  std::unique_ptr<HttpResponse> whole;  // an unread 200 answer: the file from its first byte
  // Answers in a row, over all connections, that were the whole file of another version: a
  // server that honours If-Range and no longer has the first answer's file, or a node behind a
  // balancer that never had it. Such a range is asked again at once (the next answer may come
  // from the node that has it); when no range is taken between so many of them, the transfer
  // goes on as one stream.
  std::atomic<std::uint32_t> other_versions{0};
  // Range answers in a row, over all connections, whose bytes had no place (a length that is not
  // the span's, a span outside the file); a written byte starts the count again.
  std::atomic<std::uint32_t> unplaceable{0};
  // True for the worker that triggered it.
  bool trigger(std::unique_ptr<HttpResponse> response) {
    std::lock_guard lock(mutex);
    if (triggered) return false;
    triggered = true;
    whole = std::move(response);
    return true;
  }
  [[nodiscard]] bool is_triggered() {
    std::lock_guard lock(mutex);
    return triggered;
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
  // What the first answer of this run said the file is. An answer that names another version
  // comes from a file that changed under the transfer.
  std::shared_ptr<const FileValidators> validators;
  std::shared_ptr<RangeFallback> fallback;
  // The driver's first answer, still unread, and the range it serves (when it serves one).
  std::unique_ptr<HttpResponse> handed_over;
  std::optional<std::size_t> handed_over_index;
  WorkerTiming timing;
};

// Ends when cancelled, on a fatal error (its own or another worker's), when it retires, or when
// nothing is left to claim. Reports only through the live transfer, the slot and the counters.
[[nodiscard]] asio::awaitable<void> run_segment_worker(SegmentWorker worker);

// Texts of failed answers.
inline constexpr const char* access_denied_text =
    "Access denied by the server (403). The link may need a login or has expired.";
inline constexpr const char* not_found_text = "File not found on the server (404).";
// A changed file says only what happened: what follows (a retry from the start, or nothing) is
// the job's to say.
inline constexpr const char* file_changed_text = "The file changed on the server (size mismatch)";
inline constexpr const char* file_replaced_text = "The file changed on the server while it was downloading";
inline constexpr const char* two_lengths_text = "The server sent a malformed answer (two different lengths)";
inline constexpr const char* transfer_coded_text =
    "The server sent the file in a transfer coding (its bytes are not the file's)";
inline constexpr const char* range_length_text =
    "The server sent a malformed answer (its length does not match its range)";

}  // namespace velloran
