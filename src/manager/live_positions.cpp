#include "manager/live_positions.h"

#include <algorithm>

#include "manager/manager.h"

namespace velloran {

void save_live_positions(Manager& manager, const std::string& id, LiveTransfer& live) {
  const auto restarted = live.ranges_restarted.load();
  auto positions = live.segment_snapshot();
  std::stable_sort(positions.begin(), positions.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  if (auto file = live.file()) (void)file->flush();
  if (positions.empty()) return;
  // Stored only while this transfer is still registered: once its job has ended, the job's
  // own record update (a finished download has no positions left) must not be overwritten by
  // a copy taken before it.
  std::lock_guard lock(manager.jobs_mutex);
  const auto it = manager.jobs.find(id);
  if (it == manager.jobs.end() || it->second.live.get() != &live) return;
  // The transfer replaced its ranges since the copy (its part file is written again from the
  // start): the copy names bytes the file no longer holds.
  if (live.ranges_restarted.load() != restarted) return;
  // The record's progress is what the file holds: a transfer that failed before the next tick
  // (a full disk) would otherwise be shown with less, or nothing.
  const auto held = bytes_present(positions);
  update_download(manager, id, [&](Download& d) {
    d.segments = std::move(positions);
    d.done = held;
  });
}

}  // namespace velloran
