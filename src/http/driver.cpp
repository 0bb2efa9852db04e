#include "http/driver.h"

#include <cerrno>
#include <filesystem>
#include <limits>

#include <sys/types.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "http/disk_writer.h"
#include "http/text.h"
#include "log/address.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "runtime/wakeup.h"

// g++ 12 misreads the coroutine frame's own operator new/delete pair once the frame is inlined
// here (a false positive); the frames are allocated and freed by Asio's matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velloran {
namespace {

HttpOutcome failed(std::string text, HttpFailure why, const std::string& part) {
  return {HttpOutcome::Kind::failed, 0, std::move(text), why, part};
}
HttpOutcome cancelled(const std::string& part) { return {HttpOutcome::Kind::cancelled, 0, {}, {}, part}; }
HttpOutcome done(std::uint64_t bytes, const std::string& part) { return {HttpOutcome::Kind::done, bytes, {}, {}, part}; }

using http_failure::malformed;
using http_failure::network;

// The largest length a file can be given (off_t).
constexpr std::uint64_t max_file_length = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

HttpOutcome impossible_size(std::uint64_t total, const std::string& part) {
  return failed("The server announced an impossible size (" + std::to_string(total) + " bytes)",
                {HttpFailure::Kind::impossible_size}, part);
}

HttpOutcome cannot_create(const std::string& error, int code, const std::string& part) {
  return failed("Cannot create file: " + error, file_failure(code), part);
}

HttpOutcome request_failed(const RequestError& error, const std::string& part) {
  return failed(request_error_text(error), failure_of(error), part);
}

// The failure of a first answer whose status is not the file's (200, 206).
std::optional<HttpOutcome> first_answer_error(std::uint16_t status, const std::string& part) {
  const auto why = HttpFailure::of_status(status);
  switch (status) {
    case 200:
    case 206: return std::nullopt;
    case 401:
    case 403: return failed(access_denied_text, why, part);
    case 404:
    case 410: return failed(not_found_text, why, part);
    case 416: return failed("The server rejected the resume position (416).", why, part);
    default: return failed("Server answered " + std::to_string(status), why, part);
  }
}

// Moves the part file along when the record's name changed, so the next resume finds it.
std::string follow_rename(const std::string& old_path, const std::string& new_path) {
  if (new_path.empty() || new_path == old_path) return old_path;
  std::error_code ec;
  if (std::filesystem::exists(old_path, ec)) {
    std::filesystem::create_directories(std::filesystem::path(new_path).parent_path(), ec);
    std::filesystem::rename(old_path, new_path, ec);
    if (ec) return old_path;
  }
  return new_path;
}

// The final flushes have threads of their own: on the program's blocking pool they would wait
// behind list saves and checkpoints, and a finished download would wait with them.
asio::thread_pool& flush_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::awaitable<void> flush(PartFile& file) {
  co_await run_blocking(flush_pool(), [&file] { return file.flush(); });
}

// Streams one answer into the part file from offset `from` (0 for a whole answer), through the
// disk writer: the first `skip` bytes of the body are dropped and at most `limit` are written.
// With `track_range`, the live transfer's one range {0, total - 1} follows the bytes written, so
// that a checkpoint stores what the file really holds.
class StreamSink final : public BodySink {
 public:
  StreamSink(std::shared_ptr<PartFile> file, std::shared_ptr<LiveTransfer> live, SpeedLimiter* limiter,
             bool track_range, std::uint64_t from = 0, std::uint64_t skip = 0,
             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max())
      : limiter(limiter),
        from(from),
        skip(skip),
        limit(limit),
        receiving(*live),
        writer(DiskWriter::shared(), std::move(file), [live, track_range](std::uint64_t at, std::size_t size) {
          live->downloaded.store(at + size);
          live->received.fetch_add(size);
          if (!track_range) return;
          std::lock_guard lock(live->segments_mutex);
          if (live->segments.empty()) return;
          auto& range = live->segments.front();
          range.pos = std::min<std::uint64_t>(at + size, range.end + 1);
        }) {}
  ChunkVerdict on_chunk(std::span<const char> chunk) override {
    if (writer.error()) return ChunkVerdict::stop();
    if (!writer.has_room()) return ChunkVerdict::hold();
    if (auto wait = limiter.try_take(chunk.size())) return ChunkVerdict::pause(*wait);
    const auto data = after_skipped(chunk, skip);
    if (data.empty()) return ChunkVerdict::take();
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
  void when_ready(std::function<void()> resume) override { writer.when_room(std::move(resume)); }
  // Waits for the writes; after this `written` is what the file holds and `fatal` is known.
  asio::awaitable<void> drain() {
    co_await writer.drain();
    fatal = writer.error();
    if (!fatal) written = received;
  }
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

asio::awaitable<SendResult> send_from(const HttpTransfer& t, std::uint64_t from, bool with_validator) {
  auto request = request_headers(t.request, t.url, ByteRange{from, std::nullopt}, t.url);
  // A resume asks for the rest only if the file is still the one we have the start of; a
  // changed file comes back whole (200) and the transfer starts over.
  if (with_validator) {
    if (auto validator = if_range_value(FileValidators{t.etag, t.last_modified}))
      request.headers.emplace_back("If-Range", *validator);
  }
  co_return co_await t.client->send(std::move(request), t.cancel);
}

// The whole file, without a Range: for servers whose partial answers cannot be placed.
asio::awaitable<SendResult> send_whole(const HttpTransfer& t, const std::string& url) {
  co_return co_await t.client->send(request_headers(t.request, url, std::nullopt, t.url), t.cancel);
}

// Writes the body of `response` into the part file from its first byte, as one stream.
// `in_ranges`: the transfer had ranges and fell back to one stream; its live range follows the
// bytes written and the part file stays with the live transfer for the checkpoints.
asio::awaitable<HttpOutcome> stream_body(const HttpTransfer& t, HttpResponse& response, const std::string& part,
                                         bool in_ranges) {
  auto& live = *t.live;
  std::string error;
  int code = 0;
  auto file = PartFile::open(part, true, error, &code);
  if (!file) co_return cannot_create(error, code, part);
  if (in_ranges) {
    std::lock_guard lock(live.file_mutex);
    live.part_file = file;
  }
  live.connections = 1;
  live.downloaded = 0;
  StreamSink sink(file, t.live, t.limiter.get(), in_ranges);
  const auto end = co_await response.read_body(sink, std::nullopt, t.cancel);
  co_await sink.drain();
  live.connections = 0;
  if (sink.fatal) co_return failed(*sink.fatal, {HttpFailure::Kind::disk_write}, part);
  if (end.kind == BodyEnd::Kind::cancelled) co_return cancelled(part);
  // A body cut short is judged by the length check below, like one that ends cleanly.
  if (end.kind == BodyEnd::Kind::failed && !end.error.ended_early) co_return request_failed(end.error, part);
  co_await flush(*file);
  if (live.total == 0) {
    live.total = sink.written;
  } else if (live.total != sink.written) {
    co_return failed("Connection closed early (" + std::to_string(sink.written) + " of " +
                         std::to_string(live.total.load()) + " bytes)",
                     network, part);
  }
  if (in_ranges) {
    std::lock_guard lock(live.file_mutex);
    live.part_file.reset();
  }
  co_return done(sink.written, part);
}

// A server that answers ranges without the file's size ("bytes 0-1048575/*") may be sending the
// file in pieces, so no answer of it ends the file: the next piece is asked for from where the
// last stopped, as long as the first piece was, until an answer is shorter than asked, the
// server answers 416, or a size is learned. Each piece must be the span its range names.
asio::awaitable<HttpOutcome> stream_in_pieces(const HttpTransfer& t, std::unique_ptr<HttpResponse> response,
                                              const std::string& part, const std::string& url) {
  auto& live = *t.live;
  std::string error;
  int code = 0;
  auto file = PartFile::open(part, true, error, &code);
  if (!file) co_return cannot_create(error, code, part);
  live.connections = 1;
  live.downloaded = 0;
  const auto first = validators_of(response->head());
  std::uint64_t written = 0;
  std::optional<std::uint64_t> asked;  // the length each later piece is asked for
  for (;;) {
    const auto& head = response->head();
    std::optional<ContentRange> range;
    if (auto value = head.header("content-range")) range = parse_content_range(*value);
    if (!range) co_return failed("Unexpected partial response", malformed, part);
    if (names_another_version(first, validators_of(head)))
      co_return failed(file_replaced_text, {HttpFailure::Kind::file_changed}, part);
    const auto length = body_length(head);
    if (range->end < range->start || range->start > written || range->end < written ||
        (length && *length != range->end - range->start + 1))
      co_return failed(range_length_text, malformed, part);
    const std::uint64_t span = range->end - range->start + 1;
    const std::uint64_t wanted = range->end + 1 - written;
    StreamSink sink(file, t.live, t.limiter.get(), false, written, written - range->start, wanted);
    const auto end = co_await response->read_body(sink, std::nullopt, t.cancel);
    co_await sink.drain();
    response.reset();
    if (sink.fatal) co_return failed(*sink.fatal, {HttpFailure::Kind::disk_write}, part);
    if (end.kind == BodyEnd::Kind::cancelled) co_return cancelled(part);
    if (end.kind == BodyEnd::Kind::failed && !end.error.ended_early) co_return request_failed(end.error, part);
    written += sink.written;
    if (sink.written < wanted)
      co_return failed("Connection closed early (" + std::to_string(written) + " of " +
                           std::to_string(range->end + 1) + " bytes)",
                       network, part);
    if (range->total) live.total = *range->total;
    const bool shorter = asked && span < *asked;
    if (shorter || (range->total && written >= *range->total)) break;
    if (!asked) asked = span;
    std::uint64_t last = written + *asked - 1;
    if (range->total) last = std::min(last, *range->total - 1);
    auto request = request_headers(t.request, url, ByteRange{written, last}, t.url);
    if (auto validator = if_range_value(first)) request.headers.emplace_back("If-Range", *validator);
    request.follow_redirects = false;
    auto sent = co_await t.client->send(std::move(request), t.cancel);
    if (sent.cancelled) co_return cancelled(part);
    if (!sent.response) co_return request_failed(*sent.error, part);
    response = std::move(sent.response);
    const auto status = response->head().status;
    if (status == 416) break;  // the last piece ended where the file ends
    if (status == 200) {
      // The whole file after all: it is taken from its first byte.
      file.reset();
      live.total = probe_response(response->head()).total.value_or(0);
      co_return co_await stream_body(t, *response, part, false);
    }
    if (auto error = first_answer_error(status, part)) co_return std::move(*error);
    if (status != 206) co_return failed("Server answered " + std::to_string(status), HttpFailure::of_status(status), part);
  }
  co_await flush(*file);
  live.total = written;
  co_return done(written, part);
}

// The segmented transfer found that the server does not honour ranges: the file is fetched as one
// stream from its start, from the 200 answer a worker kept when there is one.
asio::awaitable<HttpOutcome> fall_back_to_one_stream(const HttpTransfer& t, RangeFallback& fallback,
                                                     const std::string& part, const std::string& url,
                                                     const FileValidators& validators) {
  auto& live = *t.live;
  std::unique_ptr<HttpResponse> whole;
  {
    std::lock_guard lock(fallback.mutex);
    whole = std::move(fallback.whole);
  }
  if (!whole) {
    auto sent = co_await send_whole(t, url);
    if (sent.cancelled) co_return cancelled(part);
    if (!sent.response) co_return request_failed(*sent.error, part);
    whole = std::move(sent.response);
    const auto status = whole->head().status;
    if (auto error = first_answer_error(status, part)) co_return std::move(*error);
    if (status != 200) co_return failed("Unexpected partial response", malformed, part);
  }
  const auto& head = whole->head();
  if (has_conflicting_lengths(head)) co_return failed(two_lengths_text, malformed, part);
  // One answer is one consistent copy, whichever version it is; the record learns which, so
  // that a resume compares with the bytes the file holds.
  auto probe = probe_response(head);
  const auto answered = validators_of(head);
  keep_strong_date(probe, answered);
  if (names_another_version(validators, answered) && t.host)
    (void)t.host->apply_first_answer(t.download_id, probe, std::nullopt);
  if (probe.total) live.total = *probe.total;
  live.resumable = false;
  {
    std::lock_guard lock(live.segments_mutex);
    live.segments.clear();
    if (live.total != 0) live.segments.push_back(LiveSegment{0, live.total - 1, 0, true});
  }
  co_return co_await stream_body(t, *whole, part, true);
}

}  // namespace

asio::awaitable<HttpOutcome> download_http(HttpTransfer t) {
  auto logger = log::get("velloran_lib::http");
  auto& live = *t.live;
  std::string part = t.part_path;

  // 1. Resume position and first request.
  std::error_code ec;
  const bool resume = !t.segments.empty() && t.total != 0 && std::filesystem::exists(part, ec);
  std::uint64_t position = 0;
  if (resume) {
    for (const auto& s : t.segments) {
      if (s.pos <= s.end) {
        position = s.pos;
        break;
      }
    }
  }
  auto sent = co_await send_from(t, position, resume);
  if (sent.cancelled) co_return cancelled(part);
  if (!sent.response) co_return request_failed(*sent.error, part);
  auto response = std::move(sent.response);

  // 2. First answer.
  const auto status = response->head().status;
  if (auto error = first_answer_error(status, part)) co_return std::move(*error);
  if (has_conflicting_lengths(response->head())) co_return failed(two_lengths_text, malformed, part);
  auto probe = probe_response(response->head());
  const auto answered = validators_of(response->head());
  keep_strong_date(probe, answered);
  std::optional<ContentRange> first_range;
  if (auto value = response->head().header("content-range")) first_range = parse_content_range(*value);
  // A size no file can have: nothing is created for it.
  if (probe.total && *probe.total > max_file_length) co_return impossible_size(*probe.total, part);

  // 3. Resume validation: the stored bytes must be of the file the server has now. A
  // validator or a size that both sides know and that differs means another version.
  bool fresh = true;
  bool other_version = false;
  if (resume) {
    // The whole file's size as this answer states it (a partial answer without a readable
    // range states none).
    const auto stated_size = status == 200 || first_range ? probe.total : std::nullopt;
    other_version = names_another_version({t.etag, t.last_modified}, answered) ||
                    (stated_size && *stated_size != t.total);
    const bool same_total = probe.total && *probe.total == t.total;
    if (status == 206 && first_range && same_total && !other_version) {
      fresh = false;
    } else {
      logger->warn("resume validation failed (status {}, total {} vs {}), restarting", status,
                   probe.total ? std::to_string(*probe.total) : std::string("?"), t.total);
    }
  }

  // 4. The record learns what the server said.
  if (t.host) {
    const std::optional<std::string> notice =
        other_version ? std::optional<std::string>(file_changed_notice) : std::nullopt;
    if (auto new_part = t.host->apply_first_answer(t.download_id, probe, notice))
      part = follow_rename(part, *new_part);
  }
  if (!probe.final_url.empty() && probe.final_url != t.url)
    logger->info("redirected to {}", log::loggable_address(probe.final_url));
  const std::string url = probe.final_url.empty() ? t.url : probe.final_url;
  const auto validators = std::make_shared<const FileValidators>(answered);

  // 5. Choice of path.
  const std::uint64_t total = probe.total.value_or(0);
  if (total != 0 && probe.resumable) {
    // 6. Segmented transfer.
    live.resumable = true;
    live.total = total;
    std::vector<Segment> segments = fresh ? plan_segments(total, t.connections) : t.segments;
    std::string error;
    int code = 0;
    auto file = PartFile::open(part, fresh, error, &code);
    if (!file) co_return cannot_create(error, code, part);
    std::uint64_t length = 0;
    if (!file->length(length, error)) co_return cannot_create(error, 0, part);
    if (length != total && !file->set_length(total, error, &code)) {
      if (code == EFBIG || code == EINVAL) {
        // Larger than this file system can hold: the empty file goes again.
        file.reset();
        if (fresh) std::filesystem::remove(part, ec);
        co_return impossible_size(total, part);
      }
      co_return cannot_create(error, code, part);
    }
    {
      std::lock_guard lock(live.file_mutex);
      live.part_file = file;
    }
    live.downloaded = bytes_present(segments);
    std::optional<std::size_t> handoff;
    {
      std::lock_guard lock(live.segments_mutex);
      live.segments = to_live_segments(segments);
      handoff = find_handoff_segment(live.segments, position, status);
      if (handoff) live.segments[*handoff].active = true;
    }
    auto running = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto failure = std::make_shared<FailureSlot>();
    auto fallback = std::make_shared<RangeFallback>();
    // Workers not started yet do not hold the end up: they end at once once nothing is left,
    // a worker failed for good, or the job is cancelled.
    auto settled = std::make_shared<CancelSignal>();
    CancelRegistration settle_on_cancel(t.cancel, [settled] { settled->cancel(); });
    const std::uint32_t count = std::max<std::uint32_t>(t.connections, 1);
    // The workers share the driver's strand: they only claim, wait and decide; the bytes are
    // written by the disk writer.
    const auto executor = co_await asio::this_coro::executor;
    Wakeup ended(executor);
    auto remaining = std::make_shared<std::atomic<std::uint32_t>>(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      SegmentWorker w;
      w.index = i;
      w.client = t.client;
      w.fields = t.request;
      w.url = url;
      w.link = t.url;
      w.live = t.live;
      w.limiter = t.limiter;
      w.cancel = t.cancel;
      w.failure = failure;
      w.running = running;
      w.settled = settled;
      w.validators = validators;
      w.fallback = fallback;
      w.timing = t.timing;
      if (i == 0) {
        w.handed_over = std::move(response);
        w.handed_over_index = handoff;
      }
      running->fetch_add(1);
      live.connections.fetch_add(1);
      asio::co_spawn(executor, run_segment_worker(std::move(w)),
                     [failure, remaining, ended, logger](std::exception_ptr e) mutable {
                       if (e) {
                         std::string what = "unknown";
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           what = ex.what();
                         } catch (...) {
                         }
                         logger->error("download worker panicked: {}", what);
                         failure->set("Internal error in a download connection", {HttpFailure::Kind::internal});
                       }
                       if (remaining->fetch_sub(1) == 1) ended.notify();
                     });
    }
    while (remaining->load() != 0) co_await ended.wait();
    co_await flush(*file);
    if (t.cancel && t.cancel->is_cancelled()) co_return cancelled(part);
    bool all_written;
    {
      std::lock_guard lock(live.segments_mutex);
      all_written = !any_bytes_left(live.segments);
    }
    // A connection's last answer (a link that expired meanwhile, a refusal) does not fail a
    // file whose every range is written.
    if (all_written && !fallback->is_triggered()) {
      std::lock_guard lock(live.file_mutex);
      live.part_file.reset();
      co_return done(total, part);
    }
    if (auto f = failure->take()) co_return failed(f->text, f->why, part);
    if (fallback->is_triggered()) {
      file.reset();
      {
        std::lock_guard lock(live.file_mutex);
        live.part_file.reset();
      }
      co_return co_await fall_back_to_one_stream(t, *fallback, part, url, *validators);
    }
    {
      std::lock_guard lock(live.segments_mutex);
      for (const auto& s : live.segments)
        if (s.has_bytes_left()) co_return failed("Download stopped before all parts finished", network, part);
    }
    {
      std::lock_guard lock(live.file_mutex);
      live.part_file.reset();
    }
    co_return done(total, part);
  }

  // 7. Single stream.
  live.resumable = false;
  live.total = total;
  auto status_now = status;
  if (status == 206 && (position != 0 || !first_range || first_range->start != 0)) {
    // A partial answer cannot be written as one stream from the start. Ask again for the whole
    // file instead of failing the same way on every retry; a partial answer without a readable
    // range says nothing of where its bytes belong, so that request asks for no range at all.
    logger->warn("partial answer from {} cannot be streamed, restarting from 0",
                 first_range ? first_range->start : position);
    response.reset();
    SendResult again;
    if (first_range) again = co_await send_from(t, 0, false);
    else again = co_await send_whole(t, t.url);
    if (again.cancelled) co_return cancelled(part);
    if (!again.response) co_return request_failed(*again.error, part);
    response = std::move(again.response);
    const auto second = response->head().status;
    if (auto error = first_answer_error(second, part)) co_return std::move(*error);
    if (has_conflicting_lengths(response->head())) co_return failed(two_lengths_text, malformed, part);
    std::optional<ContentRange> second_range;
    if (auto value = response->head().header("content-range")) second_range = parse_content_range(*value);
    if (second == 206 && (!second_range || second_range->start != 0))
      co_return failed("Unexpected partial response", malformed, part);
    first_range = second_range;
    status_now = second;
    // The size is the whole file's, as this answer gives it; the partial answer's length was
    // only the rest of it.
    const auto size = probe_response(response->head()).total;
    if (size && *size > max_file_length) co_return impossible_size(*size, part);
    live.total = size.value_or(0);
  }
  if (status_now == 206 && first_range && !first_range->total)
    co_return co_await stream_in_pieces(t, std::move(response), part, url);
  co_return co_await stream_body(t, *response, part, false);
}

}  // namespace velloran
