#include "http/segment_worker.h"

#include <algorithm>

#include "http/range_verdict.h"
#include "http/segment_sink.h"
#include "log/log.h"
#include "runtime/wakeup.h"

namespace velloran {
namespace {

using namespace segment;
using http_failure::malformed;
using http_failure::network;
using http_failure::file_changed;

// Answers of another version in a row, over the transfer, before it goes on as one stream.
constexpr std::uint32_t other_versions_before_one_stream = 8;
// Range answers that cannot be placed, in a row over the transfer with no byte written between,
// before the host's ranges are no longer trusted and the transfer goes on as one stream.
constexpr std::uint32_t unplaceable_before_one_stream = 3;

std::chrono::milliseconds retry_wait(const WorkerTiming& timing, std::uint32_t retries) {
  const auto wait = timing.retry_base * (1u << std::min<std::uint32_t>(retries, 5));
  return std::min(wait, timing.retry_max);
}

constexpr std::string_view stalled_text = "Connection stalled, reconnecting";

bool job_cancelled(const SegmentWorker& w) { return w.cancel && w.cancel->is_cancelled(); }

// Ends every connection's request, body or retry wait; they go back to claiming and find the
// transfer settled.
void stop_every_fetch(LiveTransfer& live) {
  std::vector<std::shared_ptr<CancelSignal>> stops;
  {
    std::lock_guard lock(live.segments_mutex);
    for (const auto& f : live.fetches) stops.push_back(f.stop);
  }
  for (auto& s : stops) s->cancel();
}

// A worker's hold on one range, from its claim until it leaves it: registers the stop signal
// that another connection gives when it finishes the range first. The job's cancel signal
// stops it too.
class RangeHold {
 public:
  RangeHold(LiveTransfer& live, std::size_t index, const std::shared_ptr<CancelSignal>& cancel)
      : live(live), stop(std::make_shared<CancelSignal>()) {
    {
      std::lock_guard lock(live.segments_mutex);
      live.fetches.push_back({index, stop});
    }
    link.emplace(cancel, [s = stop] { s->cancel(); });
  }
  ~RangeHold() {
    link.reset();
    std::lock_guard lock(live.segments_mutex);
    std::erase_if(live.fetches, [&](const RangeFetch& f) { return f.stop == stop; });
  }
  RangeHold(const RangeHold&) = delete;
  RangeHold& operator=(const RangeHold&) = delete;

  LiveTransfer& live;
  std::shared_ptr<CancelSignal> stop;
  std::optional<CancelRegistration> link;
};

asio::awaitable<AttemptResult> attempt(SegmentWorker& w, std::size_t index, std::uint64_t pos, std::uint64_t end,
                                       const std::shared_ptr<CancelSignal>& stop) {
  // Stopped without the job being cancelled: another connection finished the range.
  const auto stopped = [&w] {
    return job_cancelled(w) ? AttemptResult{Outcome::cancelled, {}, {}} : AttemptResult{Outcome::segment_done, {}, {}};
  };
  std::unique_ptr<HttpResponse> response = std::move(w.handed_over);
  if (!response) {
    auto request = request_headers(w.fields, w.url, ByteRange{pos, end}, w.link);
    // The server says itself whether its file is still the first answer's.
    if (w.validators)
      if (auto validator = if_range_value(*w.validators)) request.headers.emplace_back("If-Range", *validator);
    request.follow_redirects = false;
    auto sent = co_await w.client->send(std::move(request), stop);
    if (sent.cancelled) co_return stopped();
    if (!sent.response) {
      // A certificate that does not verify will not verify on the next attempt either.
      const auto why = failure_of(*sent.error);
      const auto kind = sent.error->kind;
      const auto outcome = is_final(why)                                                     ? Outcome::fatal
                           : kind == RequestError::Kind::connect || kind == RequestError::Kind::other ? Outcome::dropped
                                                                                              : Outcome::retry;
      co_return AttemptResult{outcome, request_error_text(*sent.error), why};
    }
    response = std::move(sent.response);
  }
  Span span;
  const auto& answer = response->answer();
  if (auto verdict = check_status(response->head(), answer, pos, *w.live, w.validators.get(), span)) {
    const bool falls_back = verdict->outcome == Outcome::ranges_ignored || verdict->outcome == Outcome::in_doubt ||
                            verdict->outcome == Outcome::other_version;
    if (falls_back && response->head().status == 200) verdict->whole = std::move(response);
    co_return std::move(*verdict);
  }
  if (w.fallback) w.fallback->other_versions = 0;
  auto file = w.live->file();
  if (!file) co_return AttemptResult{Outcome::fatal, "part file closed", {HttpFailure::Kind::internal}};
  SegmentSink sink(w.live, index, file, w.limiter.get(), pos, span, stop, w.fallback);
  const auto end_of_body = co_await response->read_body(sink, w.timing.stall, stop);
  co_await sink.drain();
  if (sink.fatal) co_return AttemptResult{Outcome::fatal, *sink.fatal, {HttpFailure::Kind::disk_write}};
  switch (end_of_body.kind) {
    case BodyEnd::Kind::cancelled: co_return stopped();
    case BodyEnd::Kind::stalled:
      co_return AttemptResult{Outcome::retry, std::string(stalled_text), network, nullptr,
                              "The server stopped sending"};
    case BodyEnd::Kind::failed:
      if (sink.finished) co_return AttemptResult{Outcome::segment_done, {}, {}};
      if (end_of_body.error.ended_early) break;
      co_return AttemptResult{Outcome::retry, request_error_text(end_of_body.error), failure_of(end_of_body.error)};
    case BodyEnd::Kind::stopped:
    case BodyEnd::Kind::complete: break;
  }
  bool left;
  bool wrote;
  {
    std::lock_guard lock(w.live->segments_mutex);
    left = w.live->segments[index].has_bytes_left();
    wrote = w.live->segments[index].pos > pos;
  }
  if (left && sink.spent) co_return AttemptResult{Outcome::more, {}, {}};
  // Chunks that end cleanly before the span their range names: the rest is asked for at once,
  // as from a server that sends its ranges in pieces; one that brought nothing says that the
  // server's ranges hold less than they name, and asking again brings the same.
  if (left && answer.framed_by_coding && end_of_body.kind == BodyEnd::Kind::complete && response->head().status == 206) {
    if (wrote) co_return AttemptResult{Outcome::more, {}, {}};
    co_return AttemptResult{Outcome::ranges_ignored, "Server ended a byte range before its end", malformed};
  }
  if (left) co_return AttemptResult{Outcome::retry, "Connection closed early", network};
  co_return AttemptResult{Outcome::segment_done, {}, {}};
}

asio::awaitable<void> work(SegmentWorker& w) {
  auto logger = log::get("velloran_lib::http");
  auto& live = *w.live;
  bool first_pass = true;
  // A worker whose help failed does not offer it again (the range still has its own worker).
  bool may_help = true;
  for (;;) {
    if (job_cancelled(w)) co_return;
    if (w.failure->is_set()) co_return;
    if (w.fallback && w.fallback->is_triggered()) co_return;
    std::optional<std::size_t> index;
    bool helping = false;
    bool nothing_left = false;
    bool limited = false;
    if (first_pass && w.handed_over && w.handed_over_index) {
      index = w.handed_over_index;
    } else {
      w.handed_over.reset();
      // Under a speed limit the shared budget sets the pace, not the connection: a second fetch
      // of a range would spend the budget on bytes that arrive twice and finish nothing sooner.
      // Read at every claim, so a limit switched on or off counts from this worker's next claim.
      limited = w.limiter && w.limiter->rate() != 0;
      std::lock_guard lock(live.segments_mutex);
      index = claim_segment(live.segments);
      if (!index && may_help && !limited) {
        index = claim_help(live.segments);
        helping = index.has_value();
      }
      if (!index) nothing_left = !any_bytes_left(live.segments);
    }
    first_pass = false;
    if (!index) {
      // The last range is in the file: workers still waiting for their start end at once.
      if (nothing_left && w.settled) w.settled->cancel();
      if (nothing_left || limited || !w.settled) co_return;
      // The ranges still coming come quickly enough for now; look again, until the last of
      // them is in (or the transfer ends otherwise).
      if (!co_await sleep_unless_cancelled(w.timing.share_check, w.settled)) co_return;
      continue;
    }
    RangeHold hold(live, *index, w.cancel);
    std::uint32_t retries = 0;
    for (;;) {
      std::uint64_t pos, end;
      {
        std::lock_guard lock(live.segments_mutex);
        pos = live.segments[*index].pos;
        end = live.segments[*index].end;
      }
      if (pos > end) break;  // finished by a split or another connection meanwhile
      auto result = co_await attempt(w, *index, pos, end, hold.stop);
      bool progress;
      {
        std::lock_guard lock(live.segments_mutex);
        progress = live.segments[*index].pos > pos;
      }
      // Only bytes written are progress: an answer that brings none counts as a failure.
      if (progress) {
        retries = 0;
        if (w.fallback) w.fallback->unplaceable = 0;
      }
      if (result.outcome == Outcome::segment_done) {
        live.clear_problem();
        break;
      }
      // The server sends a range in pieces: the rest is asked for at once.
      if (result.outcome == Outcome::more) continue;
      if (result.outcome == Outcome::other_version) {
        if (w.fallback && w.fallback->other_versions.fetch_add(1) + 1 < other_versions_before_one_stream) {
          logger->debug("connection {}: {}; asking again", w.index, result.text);
          continue;
        }
        result.outcome = Outcome::in_doubt;
      }
      if (result.outcome == Outcome::unplaceable) {
        // Ranges this host answers with bytes that have no place: one stream from the start
        // holds the file, rather than retrying for minutes.
        if (w.fallback && w.fallback->unplaceable.fetch_add(1) + 1 >= unplaceable_before_one_stream)
          result.outcome = Outcome::ranges_ignored;
        else result.outcome = Outcome::retry;
      }
      if (result.outcome == Outcome::cancelled) co_return;
      if (result.outcome == Outcome::fatal) {
        w.failure->set(result.text, result.why);
        if (w.settled) w.settled->cancel();
        co_return;
      }
      if (result.outcome == Outcome::ranges_ignored || result.outcome == Outcome::in_doubt) {
        // Nothing of that answer is written at this range's place. The transfer goes on as
        // one stream: the other connections stop now, not after their retries.
        if (w.fallback && w.fallback->trigger(std::move(result.whole))) {
          logger->info("connection {}: {}; going on as one stream", w.index, result.text);
          // Only a server that does not honour ranges is worth one connection from now on.
          if (result.outcome == Outcome::ranges_ignored) live.ranges_refused = true;
          stop_every_fetch(live);
          if (w.settled) w.settled->cancel();
        }
        co_return;
      }
      // A connection the server does not give while another one runs: this worker leaves its
      // range to the others, and the host is remembered as worth fewer connections.
      const auto retire = [&] {
        {
          std::lock_guard lock(live.segments_mutex);
          if (helping) live.segments[*index].helped = false;
          else live.segments[*index].active = false;
        }
        live.retired.fetch_add(1);
        logger->info("connection {} retired: {}", w.index, result.text);
      };
      const bool refused = result.outcome == Outcome::refused || result.outcome == Outcome::dropped;
      if (helping) {
        // The range's own worker goes on; this one leaves it.
        may_help = false;
        if (refused && w.running->load() >= 2) {
          retire();
          co_return;
        }
        logger->debug("help on worker {} ended: {}", w.index, result.text);
        break;
      }
      // Shown with the download while no connection receives; cleared by the next body.
      live.report_problem(result.shown.empty() ? result.text : std::string(result.shown));
      if (refused && w.running->load() >= 2) {
        retire();
        co_return;
      }
      if (++retries > w.timing.max_retries) {
        // The transfer fails only when no connection is left that could bring its bytes.
        if (w.running->load() >= 2) {
          retire();
          co_return;
        }
        w.failure->set(result.outcome == Outcome::refused ? result.text : "Too many connection errors: " + result.text,
                       result.why);
        co_return;
      }
      logger->debug("range retry {} on worker {}: {}", retries, w.index, result.text);
      if (!co_await sleep_unless_cancelled(retry_wait(w.timing, retries), hold.stop)) {
        if (job_cancelled(w)) co_return;
        break;  // another connection finished the range meanwhile
      }
    }
    std::lock_guard lock(live.segments_mutex);
    if (helping) live.segments[*index].helped = false;
    else live.segments[*index].active = false;
  }
}

}  // namespace

asio::awaitable<void> run_segment_worker(SegmentWorker w) {
  struct Leave {
    SegmentWorker& w;
    ~Leave() {
      w.running->fetch_sub(1);
      w.live->connections.fetch_sub(1);
    }
  } leave{w};
  if (w.index > 0) {
    // A worker that has not started yet ends at once once the transfer is settled: its last
    // byte is written, it failed or it was cancelled.
    if (!co_await sleep_unless_cancelled(w.timing.start_spacing * w.index, w.settled)) co_return;
  }
  co_await work(w);
}

}  // namespace velloran
