// The body sink of one range of a segmented transfer, and where its bytes go: the span an answer
// was accepted for, and the move of the range's position once the writer has written them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "http/client.h"
#include "http/disk_writer.h"
#include "http/part_file.h"
#include "http/segment_worker.h"
#include "http/segments.h"
#include "limiter/speed_limiter.h"
#include "runtime/cancel.h"

namespace velloran::segment {

// Where an accepted answer's bytes belong: its first `skip` bytes lie before the asked position
// and are dropped; `last` is the last byte of the file it holds, when it says so.
struct Span {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> last;
};

// Takes one range's bytes on the transfer thread. A chunk passes the limiter first (a pause
// holds the connection back), then is gathered for the disk writer at the range's position. The
// range's position moves, and the bytes count as downloaded, once the writer has written them;
// every byte written starts the transfer's count of unplaceable answers again.
class SegmentSink final : public BodySink {
 public:
  SegmentSink(std::shared_ptr<LiveTransfer> live_transfer, std::size_t index, std::shared_ptr<PartFile> file,
              SpeedLimiter* limiter, std::uint64_t pos, Span span, std::shared_ptr<CancelSignal> stop,
              std::shared_ptr<RangeFallback> fallback);

  ~SegmentSink() override;
  SegmentSink(const SegmentSink&) = delete;
  SegmentSink& operator=(const SegmentSink&) = delete;

  ChunkVerdict on_chunk(std::span<const char> chunk) override;

  void when_ready(std::function<void()> resume) override;
  // Tells the range what its connection has shown of its pace (see `RangeFlow`).
  void on_backlog(std::uint64_t bytes) override;

  // Waits for the writes; after this the range's position is final and `fatal` is known.
  asio::awaitable<void> drain();

  bool finished = false;
  bool spent = false;  // the answer's last byte is taken and the range has bytes left
  std::optional<std::string> fatal;

 private:
  LiveTransfer& live;
  ReceivingMark receiving;
  std::size_t index;
  LimiterTurn limiter;
  std::uint64_t next;  // where the next received byte goes
  // When this answer's first bytes for the range came, and where they went.
  bool receiving_since = false;
  std::chrono::steady_clock::time_point first_at{};
  std::uint64_t first_next = 0;
  std::uint64_t skip;
  std::optional<std::uint64_t> last;
  BlockWriter writer;
};

}  // namespace velloran::segment
