#include "manager/operations.h"

namespace velloran {

void checkpoint_jobs(Manager& manager) {
  std::vector<std::pair<std::string, std::shared_ptr<LiveTransfer>>> running;
  {
    std::lock_guard lock(manager.jobs_mutex);
    for (const auto& [id, job] : manager.jobs)
      if (job.live) running.emplace_back(id, job.live);
  }
  for (auto& [id, live] : running) {
    // Positions first, then the flush: what is stored never runs ahead of what is on disk.
    auto positions = live->segment_positions();
    live->flush_part_file();
    if (positions.empty()) continue;
    update_download(*manager.store, id, [&](Download& d) { d.segments = std::move(positions); });
  }
  if (manager.store->dirty) persist_downloads(*manager.store);
}

}  // namespace velloran
