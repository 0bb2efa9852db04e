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

asio::awaitable<void> restart_ranges(const HttpTransfer& t, std::vector<Segment> ranges) {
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
  if (!t.host || (t.segments.empty() && !published)) co_return;
  co_await run_blocking(flush_pool(), [&t, &ranges] {
    t.host->restart_ranges(t.download_id, ranges);
    return true;
  });
}

}  // namespace velloran::transfer_step
