#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "manager/operations.h"
#include "settings/schedule_window.h"
#include "runtime/detached.h"

namespace velloran {

namespace {

asio::awaitable<void> wake_queue_after(std::weak_ptr<Manager> weak, std::int64_t due, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  const auto manager = weak.lock();
  if (!manager) co_return;
  {
    std::lock_guard lock(manager->queue_wake_mutex);
    if (manager->queue_wake_at == due) manager->queue_wake_at.reset();
  }
  start_queued(*manager);
}

// Looks at the queue again once the wall clock reaches `due`, the time of the earliest queued
// record that waits for its time (a retry after a failed attempt). The pass that skipped it
// arms this, so the record starts then whichever run queued it: a run that ended before the
// time came took its own wake-up with it. One wake-up stays armed for the earliest time; the
// pass it runs arms the next.
void wake_queue_at(Manager& manager, std::int64_t due) {
  {
    std::lock_guard lock(manager.queue_wake_mutex);
    if (manager.queue_wake_at && *manager.queue_wake_at <= due) return;
    manager.queue_wake_at = due;
  }
  // A time far ahead (a clock that was wrong when the record was queued) is looked at again
  // every hour rather than turned into a wait the timer cannot hold.
  constexpr std::int64_t kLongestWaitMs = 3'600'000;
  const auto delay = std::chrono::milliseconds(std::clamp<std::int64_t>(due - manager.now_ms(), 0, kLongestWaitMs));
  spawn_detached(manager.new_task_executor(), wake_queue_after(manager.weak_from_this(), due, delay),
                 "queue wake-up");
}

}  // namespace

std::uint32_t parallel_limit(std::uint32_t max_parallel) { return std::clamp<std::uint32_t>(max_parallel, 1, 16); }

bool schedule_window_open(const Schedule& schedule, LocalTime now) {
  if (now.weekday < 0 || now.minute_of_day < 0) return false;
  return schedule_window_open(schedule, static_cast<unsigned>(now.weekday), static_cast<unsigned>(now.minute_of_day));
}

bool in_schedule_window(Manager& manager) {
  const Schedule schedule = manager.store->settings.read()->schedule;
  return schedule_window_open(schedule, manager.clocks.local());
}

void start_queued(Manager& manager) {
  if (manager.closing.load()) return;
  const Settings settings = *manager.store->settings.read();
  if (settings.quotaEnabled) {
    std::lock_guard lock(manager.quota_mutex);
    if (manager.quota.reached) return;
  }
  const auto limit = parallel_limit(settings.maxParallel);
  const bool open = in_schedule_window(manager);
  struct Started {
    Download record;
    std::shared_ptr<CancelSignal> cancel;
    std::shared_ptr<LiveTransfer> live;
  };
  std::vector<Started> started;
  std::optional<std::int64_t> next_due;
  {
    std::lock_guard jobs_lock(manager.jobs_mutex);
    std::size_t running = manager.jobs.size();
    if (running >= limit) return;
    const auto now = manager.now_ms();
    std::vector<Download> eligible;
    {
      auto list = manager.store->downloads.read();
      // After a run of paused adds (a list import) there is nothing to look for.
      if (manager.add_index.knows_none_queued(list.writes())) return;
      // Only the records that start are copied: a list of thousands of queued downloads is
      // looked through at every start, and copying each of them cost more than the rest.
      struct Candidate {
        std::int64_t priority;
        std::size_t index;
      };
      std::vector<Candidate> candidates;
      for (std::size_t i = 0; i < list->size(); ++i) {
        const Download& d = (*list)[i];
        if (d.status != DownloadStatus::Queued || manager.jobs.contains(d.id) || manager.unannounced.contains(d.id))
          continue;
        if (d.queue == "scheduled" && !open) continue;
        if (d.priority > now + 1000) {
          next_due = std::min(next_due.value_or(d.priority), d.priority);
          continue;
        }
        candidates.push_back({d.priority, i});
      }
      // By priority, equal ones in list order, as a stable sort of the whole list gives them.
      const std::size_t room = std::min(candidates.size(), static_cast<std::size_t>(limit) - running);
      std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(room), candidates.end(),
                        [](const Candidate& a, const Candidate& b) {
                          return a.priority != b.priority ? a.priority < b.priority : a.index < b.index;
                        });
      eligible.reserve(room);
      for (std::size_t k = 0; k < room; ++k) eligible.push_back((*list)[candidates[k].index]);
    }
    const auto mono = manager.clocks.monotonic();
    for (auto& d : eligible) {
      if (running >= limit) break;
      ++running;
      JobHandle handle;
      handle.sampledAt = mono;
      if (d.kind == DownloadKind::Http) {
        handle.live = std::make_shared<LiveTransfer>();
        // Until the transfer has read its resume point the row keeps what was stored.
        handle.live->downloaded = d.done;
      }
      started.push_back({d, handle.cancel, handle.live});
      manager.jobs.insert_or_assign(d.id, std::move(handle));
    }
  }
  if (next_due) wake_queue_at(manager, *next_due);
  if (!started.empty()) manager.wake_ticks();
  auto self = manager.shared_from_this();
  bool withdrew = false;
  for (auto& s : started) {
    // Only a record still queued starts: a pause or removal since the scan wins, and its
    // registration is withdrawn so that no job runs for it.
    if (!set_download_status_if(manager, s.record.id, {DownloadStatus::Queued}, DownloadStatus::Downloading,
                                std::nullopt)) {
      std::lock_guard jobs_lock(manager.jobs_mutex);
      const auto it = manager.jobs.find(s.record.id);
      if (it != manager.jobs.end() && it->second.cancel == s.cancel) manager.jobs.erase(it);
      withdrew = true;
      continue;
    }
    const auto id = s.record.id;
    spawn_detached(manager.new_task_executor(),
                   run_download_job(self, std::move(s.record), std::move(s.cancel), std::move(s.live)),
                   "download job " + id);
  }
  // A withdrawn place may go to the next queued download.
  if (withdrew) start_queued(manager);
}

}  // namespace velloran
