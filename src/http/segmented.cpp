/*
 * Runs one download over several connections, from preparing the part file to choosing the
 * outcome. The ranges and the file's length are settled first and published in the live transfer;
 * then the workers are spawned on this coroutine's own executor, and it waits until the last one
 * has ended. Workers hand their results back through shared state: the ranges, the failure slot
 * and the fallback. The outcome is picked in a fixed order: cancelled, all written, fatal failure,
 * one stream, incomplete.
 */
#include "http/segmented.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "http/emptied_part.h"
#include "http/flush_pool.h"
#include "http/one_stream.h"
#include "http/transfer_outcome.h"
#include "log/log.h"
#include "runtime/wakeup.h"

namespace velloran {

// `t` and `part` are references used across suspensions, so the caller must keep both alive until
// the awaited result arrives.
asio::awaitable<HttpOutcome> run_in_segments(const HttpTransfer& t, SegmentedRun run, const std::string& part) {
  using namespace transfer_step;
  auto logger = log::get("velloran_lib::http");
  auto& live = *t.live;
  const auto total = run.total;
  const auto status = run.first->head().status;
  live.resumable = true;
  live.total = total;
  std::vector<Segment> segments = run.fresh ? plan_segments(total, t.connections) : t.segments;
  // A new plan is the record's before the file is emptied for it.
  if (run.fresh)
    if (auto not_saved = co_await restart_ranges(t, segments, part)) co_return std::move(*not_saved);
  std::string error;
  int code = 0;
  auto file = PartFile::open(part, run.fresh, error, &code);
  if (!file) co_return cannot_create(error, code, part);
  std::uint64_t length = 0;
  if (!file->length(length, error)) co_return cannot_create(error, 0, part);
  // A resumed file that already has the right length is left untouched; any other is set to the
  // full size, so that each worker can write at its own offset.
  if (length != total && !file->set_length(total, error, &code)) {
    if (code == EFBIG || code == EINVAL) {
      // Larger than this file system can hold: the empty file goes again.
      file.reset();
      std::error_code ec;
      // Only a fresh file is removed, since a resumed one may hold bytes worth keeping. A failed
      // removal lands in `ec` and does not hide the size outcome.
      if (run.fresh) std::filesystem::remove(part, ec);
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
    // The range the first answer can serve is marked active before any worker exists; otherwise
    // another worker could claim it and fetch the same bytes. Without a match worker 0 still
    // receives the answer, but with no index.
    handoff = find_handoff_segment(live.segments, run.position, status);
    if (handoff) {
      live.segments[*handoff].active = true;
      live.segments[*handoff].claimed = std::chrono::steady_clock::now();
    }
  }
  auto running = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto failure = std::make_shared<FailureSlot>();
  auto fallback = std::make_shared<RangeFallback>();
  // Workers not started yet do not hold the end up: they end at once once nothing is left,
  // a worker failed for good, or the job is cancelled.
  auto settled = std::make_shared<CancelSignal>();
  CancelRegistration settle_on_cancel(t.cancel, [settled] { settled->cancel(); });
  // With zero connections `remaining` would start at 0 and the wait below would end with nothing
  // fetched, so at least one worker runs.
  const std::uint32_t count = std::max<std::uint32_t>(t.connections, 1);
  // The workers share the driver's strand: they only claim, wait and decide; the bytes are
  // written by the disk writer.
  const auto executor = co_await asio::this_coro::executor;
  Wakeup ended(executor);
  // Holds the full count before the first spawn, so workers that end early cannot bring it to 0
  // while others are still to be spawned.
  auto remaining = std::make_shared<std::atomic<std::uint32_t>>(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    SegmentWorker w;
    w.index = i;
    w.client = t.client;
    w.fields = t.request;
    w.url = run.url;
    w.link = t.url;
    w.live = t.live;
    w.limiter = t.limiter;
    w.cancel = t.cancel;
    w.failure = failure;
    w.running = running;
    w.settled = settled;
    w.validators = run.validators;
    w.fallback = fallback;
    w.timing = t.timing;
    if (i == 0) {
      w.handed_over = std::move(run.first);
      w.handed_over_index = handoff;
    }
    running->fetch_add(1);
    live.connections.fetch_add(1);
    asio::co_spawn(executor, run_segment_worker(std::move(w)),
                   [failure, remaining, ended, logger](std::exception_ptr e) mutable {
                     // An exception that escapes a worker is turned into a fatal failure here, so
                     // the transfer reports an internal error instead of merely ending with ranges
                     // unwritten.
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
                     // fetch_sub returns the value before the subtraction: with 4 workers the
                     // calls give 4, 3, 2, 1, and the one that sees 1 was the last and wakes the
                     // driver.
                     if (remaining->fetch_sub(1) == 1) ended.notify();
                   });
  }
  while (remaining->load() != 0) co_await ended.wait();
  // Comes before the outcome is chosen, so that a cancelled or failed transfer leaves a flushed
  // part file too.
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
  // Tested before the fallback: a fatal failure ends the transfer even when another worker asked
  // for one stream.
  if (auto f = failure->take()) co_return failed(f->text, f->why, part);
  if (fallback->is_triggered()) {
    // Both this function's share of the file and the live transfer's are dropped before the one
    // stream starts over on the same path.
    file.reset();
    {
      std::lock_guard lock(live.file_mutex);
      live.part_file.reset();
    }
    std::unique_ptr<HttpResponse> whole;
    {
      std::lock_guard lock(fallback->mutex);
      whole = std::move(fallback->whole);
    }
    // Needs `run.validators` to be set. They go along so that the one stream knows which version
    // of the file the ranges belonged to.
    const KnownFile known{total, 0, *run.validators};
    co_return co_await one_stream_from_start(t, std::move(whole), part, run.url, known, true);
  }
  {
    std::lock_guard lock(live.segments_mutex);
    for (const auto& s : live.segments)
      if (s.has_bytes_left()) co_return failed("Download stopped before all parts finished", http_failure::network, part);
  }
  {
    std::lock_guard lock(live.file_mutex);
    live.part_file.reset();
  }
  co_return done(total, part);
}

}  // namespace velloran
