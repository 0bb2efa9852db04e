/*
 * Each chunk passes the writer's and limiter's checks, loses its skipped prefix and is appended at
 * from + received. The callback handed to the writer carries progress into the live transfer's
 * counters and first segment. The results in written and fatal are set by drain, so they are read
 * after it.
 */
#include "http/stream_sink.h"

#include <mutex>

namespace velloran {

StreamSink::StreamSink(std::shared_ptr<PartFile> file, std::shared_ptr<LiveTransfer> live, SpeedLimiter* limiter,
                       bool track_range, std::uint64_t from, std::uint64_t skip, std::uint64_t limit)
    : limiter(limiter),
      from(from),
      skip(skip),
      limit(limit),
      receiving(*live),
      writer(DiskWriter::shared(), std::move(file), [live, track_range](std::uint64_t at, std::size_t size) {
        live->downloaded.store(at + size);
        // A body that runs past the size named before shows the size it has reached.
        if (const auto total = live->total.load(); total != 0 && at + size > total) live->total.store(at + size);
        live->received.fetch_add(size);
        if (!track_range) return;
        std::lock_guard lock(live->segments_mutex);
        if (live->segments.empty()) return;
        auto& range = live->segments.front();
        // The range's end is inclusive: for 0-99, a write ending at 120 leaves pos at 100.
        range.pos = std::min<std::uint64_t>(at + size, range.end + 1);
      }) {}

ChunkVerdict StreamSink::on_chunk(std::span<const char> chunk) {
  if (writer.error()) return ChunkVerdict::stop();
  if (!writer.has_room()) return ChunkVerdict::hold();
  if (auto wait = limiter.try_take(chunk.size())) return ChunkVerdict::pause(*wait);
  const auto data = after_skipped(chunk, skip);
  if (data.empty()) return ChunkVerdict::take();
  // With limit 100 and received 90, a 30-byte chunk gives n = 10, and the stop below follows.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - received, data.size()));
  receiving.bytes_arrived();
  writer.append(from + received, data.first(n));
  received += n;
  if (received == limit) {
    writer.submit();
    return ChunkVerdict::stop();
  }
  writer.submit_if_due(std::chrono::steady_clock::now());
  return ChunkVerdict::take();
}

void StreamSink::when_ready(std::function<void()> resume) { writer.when_room(std::move(resume)); }

asio::awaitable<void> StreamSink::drain() {
  co_await writer.drain();
  fatal = writer.error();
  // On a write error written keeps its earlier value, because received also counts bytes that were
  // only queued.
  if (!fatal) written = received;
}

}  // namespace velloran
