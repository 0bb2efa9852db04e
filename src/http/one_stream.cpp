#include "http/one_stream.h"

#include <limits>
#include <mutex>

#include "http/emptied_part.h"
#include "http/file_requests.h"
#include "http/first_answer.h"
#include "http/flush_pool.h"
#include "http/stream_sink.h"
#include "http/transfer_outcome.h"

namespace velloran {

asio::awaitable<HttpOutcome> stream_body(const HttpTransfer& t, HttpResponse& response, const std::string& part,
                                         bool in_ranges) {
  using namespace transfer_step;
  auto& live = *t.live;
  // A transfer coding other than chunked: what arrives is the coding's bytes, and nothing says
  // how long the file is. Nothing of it is saved.
  if (response.answer().transfer_coded) co_return failed(transfer_coded_text, http_failure::malformed, part);
  // The ranges the record keeps are this stream's before the file they describe is emptied.
  std::vector<Segment> ranges;
  if (in_ranges && live.total != 0) ranges.push_back(Segment{0, live.total - 1, 0});
  if (auto not_saved = co_await restart_ranges(t, std::move(ranges), part)) co_return std::move(*not_saved);
  std::optional<HttpOutcome> not_opened;
  auto file = open_emptied(part, not_opened);
  if (!file) co_return std::move(*not_opened);
  if (in_ranges) {
    {
      std::lock_guard lock(live.segments_mutex);
      for (auto& s : live.segments) s.active = true;
    }
    std::lock_guard lock(live.file_mutex);
    live.part_file = file;
  }
  live.connections = 1;
  live.downloaded = 0;
  // A body framed by the close that holds the size the transfer knows is whole once those bytes
  // are in, whether or not the server ever closes.
  const auto& answer = response.answer();
  const bool close_framed = !answer.length && !answer.framed_by_coding;
  const std::uint64_t named = live.total;
  const auto limit = close_framed && named != 0 ? named : std::numeric_limits<std::uint64_t>::max();
  StreamSink sink(file, t.live, t.limiter.get(), in_ranges, 0, 0, limit);
  const auto end = co_await response.read_body(sink, std::nullopt, t.cancel);
  co_await sink.drain();
  live.connections = 0;
  if (sink.fatal) co_return disk_write_failed(*sink.fatal, part);
  if (end.kind == BodyEnd::Kind::cancelled) co_return cancelled(part);
  // curl's word for a body that ended before its length or its last chunk.
  const bool cut = end.kind == BodyEnd::Kind::failed && end.error.ended_early;
  if (end.kind == BodyEnd::Kind::failed && !cut) co_return request_failed(end.error, part);
  co_await flush(*file);
  if (named == 0) {
    // No size to hold the body to: only a body framed by the close ends where the connection
    // does. A chunked body without its last chunk was cut, however cleanly the server closed.
    if (cut) co_return closed_early(sink.written, 0, part);
    live.total = sink.written;
  } else if (!cut && answer.framed_by_coding && sink.written > named) {
    // Chunks that end with their last one hold the whole answer: the file as this answer has it
    // is longer than the size named before.
    live.total = sink.written;
  } else if (named != sink.written) {
    co_return closed_early(sink.written, named, part);
  }
  if (in_ranges) {
    std::lock_guard lock(live.file_mutex);
    live.part_file.reset();
  }
  co_return done(sink.written, part);
}

asio::awaitable<HttpOutcome> one_stream_from_start(const HttpTransfer& t, std::unique_ptr<HttpResponse> whole,
                                                   const std::string& part, const std::string& url,
                                                   const KnownFile& known, bool in_ranges) {
  using namespace transfer_step;
  auto& live = *t.live;
  if (!whole) {
    auto sent = co_await send_whole(t, url);
    if (sent.cancelled) co_return cancelled(part);
    if (!sent.response) co_return request_failed(*sent.error, part);
    whole = std::move(sent.response);
    const auto status = whole->head().status;
    if (auto error = first_answer_error(status, part)) co_return std::move(*error);
    if (status != 200) co_return failed("Unexpected partial response", http_failure::malformed, part);
  }
  if (whole->answer().two_lengths) co_return failed(two_lengths_text, http_failure::malformed, part);
  auto identity = identity_of_whole(known, whole->head(), whole->answer());
  if (identity == Identity::unproven) {
    const auto doubted = whole_size(whole->answer());
    whole.reset();
    auto confirmed = co_await confirm_whole_file(t, url, known, doubted, part);
    if (confirmed.failure) co_return std::move(*confirmed.failure);
    whole = std::move(confirmed.whole);
    identity = confirmed.identity;
  }
  const auto& head = whole->head();
  const auto& answer = whole->answer();
  auto probe = probe_response(head, answer);
  const auto answered = validators_of(head);
  keep_strong_date(probe, answered);
  if (identity == Identity::another_version && t.host)
    (void)t.host->apply_first_answer(t.download_id, probe, std::nullopt);
  // A whole answer without a length still holds the size the transfer knows, unless it is
  // encoded: then it is as long as its framing says.
  if (probe.total) live.total = *probe.total;
  else if (answer.encoded) live.total = 0;
  if (live.total > max_file_length) co_return impossible_size(live.total, part);
  live.resumable = false;
  auto outcome = co_await stream_body(t, *whole, part, in_ranges);
  // A file known to hold more than arrived (pieces of a size never named) is not this answer.
  if (outcome.kind == HttpOutcome::Kind::done && outcome.bytes < known.at_least)
    co_return failed(not_the_file_text(outcome.bytes, known.at_least), http_failure::malformed, part);
  co_return outcome;
}

}  // namespace velloran
