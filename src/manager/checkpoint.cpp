/*
 * Copies the live transfers out of the job table, saves their positions, then persists the list if
 * the store is dirty.
 */
#include "manager/live_positions.h"
#include "manager/operations.h"

namespace velloran {

void checkpoint_jobs(Manager& manager) {
  std::vector<std::pair<std::string, std::shared_ptr<LiveTransfer>>> running;
  {
    std::lock_guard lock(manager.jobs_mutex);
    for (const auto& [id, job] : manager.jobs)
      if (job.live) running.emplace_back(id, job.live);
  }
  // jobs_mutex is free again here; the copied shared_ptr keeps a transfer alive even if its job is
  // erased meanwhile.
  for (auto& [id, live] : running) {
    save_live_positions(manager, id, *live);
  }
  if (manager.store->dirty) persist_downloads(*manager.store);
}

}  // namespace velloran
