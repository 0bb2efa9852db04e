#include "http/emptied_part.h"

#include <mutex>

#include "http/flush_pool.h"
#include "http/transfer_outcome.h"
#include "runtime/runtime.h"

namespace velloran::transfer_step {

std::shared_ptr<PartFile> open_emptied(const std::string& part, std::optional<HttpOutcome>& failure) {
  std::string error;
  int code = 0;
  auto file = PartFile::open(part, true, error, &code);
  if (!file) failure = cannot_create(error, code, part);
  return file;
}

asio::awaitable<std::optional<HttpOutcome>> restart_ranges(const HttpTransfer& t, std::vector<Segment> ranges,
                                                           const std::string& part) {
  bool published;
  {
    // A checkpoint from now on stores these, not the ranges of the bytes about to go.
    std::lock_guard lock(t.live->segments_mutex);
    published = !t.live->segments.empty();
    t.live->segments = to_live_segments(ranges);
    t.live->ranges_restarted.fetch_add(1);
  }
  // Only a record that had ranges when the job began, or took some from this run's
  // checkpoints, has any that could outlive the bytes.
  if (!t.host || (t.segments.empty() && !published)) co_return std::nullopt;
  const auto not_saved = co_await run_blocking(flush_pool(), [&t, &ranges] {
    return t.host->restart_ranges(t.download_id, ranges);
  });
  // Ranges still stored for bytes about to go would be trusted by the next start: the file
  // keeps its bytes, and this attempt ends here.
  if (not_saved)
    co_return disk_write_failed("The download's progress could not be saved before its file was written anew (" +
                                    *not_saved + ")",
                                part);
  co_return std::nullopt;
}

}  // namespace velloran::transfer_step
