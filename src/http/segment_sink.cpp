#include "http/segment_sink.h"

#include <algorithm>
#include <mutex>

namespace velloran::segment {
namespace {

// Moves a range's position after `size` bytes were written at `at` by one of its connections,
// and counts the bytes that are new. A write that starts at or before the position extends it;
// each connection writes its bytes in order from a place at or before the position it found,
// so with two connections on one range pos is where the further one has written to. When the
// range is finished, the other connection on it is stopped. True when bytes were new.
bool advance_range(LiveTransfer& l, std::size_t index, const CancelSignal* own, std::uint64_t at, std::size_t size) {
  std::vector<std::shared_ptr<CancelSignal>> others;
  {
    std::lock_guard lock(l.segments_mutex);
    auto& seg = l.segments[index];
    // A split may have shortened the range while we wrote: bytes past its new end belong to
    // the range split off, whose worker writes and counts them, so they are not counted here.
    const auto new_pos = std::min(at + size, seg.end + 1);
    if (at > seg.pos || new_pos <= seg.pos) return false;
    l.downloaded.fetch_add(new_pos - seg.pos, std::memory_order_relaxed);
    l.received.fetch_add(new_pos - seg.pos, std::memory_order_relaxed);
    seg.pos = new_pos;
    if (seg.has_bytes_left()) return true;
    for (const auto& f : l.fetches)
      if (f.index == index && f.stop.get() != own) others.push_back(f.stop);
  }
  for (auto& s : others) s->cancel();
  return true;
}

}  // namespace

SegmentSink::SegmentSink(std::shared_ptr<LiveTransfer> live_transfer, std::size_t index, std::shared_ptr<PartFile> file,
                         SpeedLimiter* limiter, std::uint64_t pos, Span span, std::shared_ptr<CancelSignal> stop,
                         std::shared_ptr<RangeFallback> fallback)
    : live(*live_transfer),
      receiving(*live_transfer),
      index(index),
      limiter(limiter),
      next(pos),
      skip(span.skip),
      last(span.last),
      writer(DiskWriter::shared(), std::move(file),
             [live_transfer, index, stop, fallback](std::uint64_t at, std::size_t size) {
               if (advance_range(*live_transfer, index, stop.get(), at, size) && fallback) fallback->unplaceable = 0;
             }) {}

ChunkVerdict SegmentSink::on_chunk(std::span<const char> chunk) {
  if (writer.error()) return ChunkVerdict::stop();
  // The disk is behind: the connection waits (not counted as stalled) instead of the thread.
  if (!writer.has_room()) return ChunkVerdict::hold();
  if (auto wait = limiter.try_take(chunk.size())) return ChunkVerdict::pause(*wait);
  // Bytes before the asked position (an answer that starts early) are not ours to write.
  const auto data = after_skipped(chunk, skip);
  if (data.empty()) return ChunkVerdict::take();
  std::uint64_t end;
  bool done_elsewhere;
  {
    std::lock_guard lock(live.segments_mutex);
    end = live.segments[index].end;
    done_elsewhere = !live.segments[index].has_bytes_left();
  }
  if (next > end || done_elsewhere) {
    finished = true;
    writer.submit();
    return ChunkVerdict::stop();
  }
  // Only the span the answer names is written, whatever else its body carries.
  const auto until = last ? std::min(end, *last) : end;
  if (next > until) {
    spent = true;
    writer.submit();
    return ChunkVerdict::stop();
  }
  const auto n = std::min<std::uint64_t>(until - next + 1, data.size());
  if (!receiving_since) {
    first_at = std::chrono::steady_clock::now();
    first_next = next;
    receiving_since = true;
  }
  receiving.bytes_arrived();
  writer.append(next, data.first(static_cast<std::size_t>(n)));
  next += n;
  finished = next > end;
  spent = !finished && next > until;
  if (finished || spent) writer.submit();
  else writer.submit_if_due(std::chrono::steady_clock::now());
  // A range that ends with the body is taken whole, so the connection can be reused.
  if ((finished || spent) && n < data.size()) return ChunkVerdict::stop();
  return ChunkVerdict::take();
}

void SegmentSink::on_backlog(std::uint64_t bytes) {
  std::lock_guard lock(live.segments_mutex);
  live.segments[index].flow = RangeFlow{bytes, next - first_next, first_at};
}

SegmentSink::~SegmentSink() {
  // What the connection showed of its pace goes with it.
  std::lock_guard lock(live.segments_mutex);
  live.segments[index].flow.reset();
}

void SegmentSink::when_ready(std::function<void()> resume) { writer.when_room(std::move(resume)); }

asio::awaitable<void> SegmentSink::drain() {
  co_await writer.drain();
  fatal = writer.error();
}

}  // namespace velloran::segment
