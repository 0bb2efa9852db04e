// The body sink of a transfer on one connection: streams an answer into the part file through
// the disk writer and the limiter, from a given offset, dropping bytes before it and writing no
// more than asked.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "http/client.h"
#include "http/disk_writer.h"
#include "http/part_file.h"
#include "http/segments.h"
#include "limiter/speed_limiter.h"

namespace velloran {

// Streams one answer into the part file from offset `from` (0 for a whole answer): the first
// `skip` bytes of the body are dropped and at most `limit` are written. With `track_range`, the
// live transfer's one range {0, total - 1} follows the bytes written, so that a checkpoint
// stores what the file really holds.
class StreamSink final : public BodySink {
 public:
  StreamSink(std::shared_ptr<PartFile> file, std::shared_ptr<LiveTransfer> live, SpeedLimiter* limiter,
             bool track_range, std::uint64_t from = 0, std::uint64_t skip = 0,
             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
  ChunkVerdict on_chunk(std::span<const char> chunk) override;
  void when_ready(std::function<void()> resume) override;
  // Waits for the writes; after this `written` is what the file holds and `fatal` is known.
  asio::awaitable<void> drain();

  std::uint64_t written = 0;
  std::optional<std::string> fatal;

 private:
  LimiterTurn limiter;
  std::uint64_t from;
  std::uint64_t skip;
  std::uint64_t limit;
  ReceivingMark receiving;
  std::uint64_t received = 0;
  BlockWriter writer;
};

}  // namespace velloran
