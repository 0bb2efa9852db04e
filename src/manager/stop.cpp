#include <unordered_set>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "manager/operations.h"
#include "manager/torrent.h"
#include "runtime/detached.h"
#include "platform/child_process.h"
#include "platform/trash.h"
#include "store/download_id.h"

namespace velloran {

namespace {

// True when `path` lies inside `folder`, compared by whole components.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sets cancel and ends an engine process, under the jobs lock. True when a job was found.
bool stop_job(Manager& manager, std::string_view id) {
  std::lock_guard lock(manager.jobs_mutex);
  const auto it = manager.jobs.find(std::string(id));
  if (it == manager.jobs.end()) return false;
  it->second.cancel->cancel();
  if (it->second.pid) platform::kill_process_tree(static_cast<pid_t>(*it->second.pid));
  return true;
}

}  // namespace

void pause_download(Manager& manager, std::string_view id) {
  const bool had_job = stop_job(manager, id);
  if (const auto record = find_download(*manager.store, id)) {
    // Active without a job: a job that has ended and waits for its end to be saved; the pause
    // wins over a failure or a retry it was about to show.
    // Set only while the record still is so: a job's end made since the look (completed) stays.
    using S = DownloadStatus;
    if (had_job)
      (void)set_download_status_if(manager, id, {S::Queued, S::Probing, S::Downloading, S::Merging, S::Verifying,
                                                 S::Paused, S::Failed, S::Seeding},
                                   S::Paused, std::nullopt);
    else if (is_active(record->status) || record->status == S::Queued || record->status == S::Failed)
      (void)set_download_status_if(manager, id, {S::Queued, S::Probing, S::Downloading, S::Merging, S::Verifying,
                                                 S::Failed},
                                   S::Paused, std::nullopt);
    // A seeding torrent ends as completed, and stops uploading.
    if (record->status == DownloadStatus::Seeding) {
      spawn_detached(manager.new_task_executor(), torrent_pause_task(manager.shared_from_this(), record->infoHash),
                     "torrent pause " + record->id);
      (void)set_download_status(manager, id, DownloadStatus::Completed, std::nullopt);
    }
  }
}

void pause_all_downloads(Manager& manager) {
  std::vector<std::string> ids;
  {
    auto list = manager.store->downloads.read();
    for (const auto& d : *list)
      if (d.status == DownloadStatus::Queued || is_active(d.status)) ids.push_back(d.id);
  }
  if (ids.empty()) return;
  // The running ones are stopped first, as a single pause does; their ends leave a paused
  // record alone.
  std::unordered_set<std::string> had_job;
  {
    std::lock_guard lock(manager.jobs_mutex);
    for (const auto& id : ids) {
      const auto it = manager.jobs.find(id);
      if (it == manager.jobs.end()) continue;
      it->second.cancel->cancel();
      if (it->second.pid) platform::kill_process_tree(static_cast<pid_t>(*it->second.pid));
      had_job.insert(id);
    }
  }
  // Then one change of the list, written in one commit, then announced in list order under the
  // same hold.
  {
    std::lock_guard announcing(manager.announce_mutex);
    std::vector<Download> changed;
    std::uint64_t after = 0;
    {
      const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
      auto list = manager.store->downloads.write();
      for (auto& d : *list) {
        if (!wanted.contains(d.id)) continue;
        // A job that ended meanwhile (completed, failed) is left as it ended.
        const bool running = had_job.contains(d.id) && is_active(d.status);
        if (!running && d.status != DownloadStatus::Queued) continue;
        d.status = DownloadStatus::Paused;
        d.error.reset();
        clear_live_figures(d);
        changed.push_back(d);
        after = journal_record(*manager.store, d);
      }
      manager.add_index.note_kept(list.writes());
    }
    if (changed.empty()) return;
    commit_journal(*manager.store, after);
    for (const auto& d : changed) manager.emit("download:upsert", payload_of(d));
  }
}

void resume_all_downloads(Manager& manager) {
  const auto now = manager.now_ms();
  {
    std::lock_guard announcing(manager.announce_mutex);
    std::vector<Download> changed;
    std::uint64_t after = 0;
    {
      auto list = manager.store->downloads.write();
      for (auto& d : *list) {
        if (d.status != DownloadStatus::Paused && d.status != DownloadStatus::Failed) continue;
        d.retries = 0;
        d.priority = now;
        d.status = DownloadStatus::Queued;
        d.error.reset();
        clear_live_figures(d);
        changed.push_back(d);
        after = journal_record(*manager.store, d);
      }
      manager.add_index.note_kept(list.writes());
    }
    if (changed.empty()) return;
    commit_journal(*manager.store, after);
    for (const auto& d : changed) manager.emit("download:upsert", payload_of(d));
  }
  start_queued(manager);
}

asio::awaitable<std::optional<std::string>> remove_download(std::shared_ptr<Manager> manager, std::string id,
                                                            bool delete_file) {
  // A torrent that the stopped session may hold cannot be removed from it, nor its files
  // deleted: the record stays for a run that can (the removal would otherwise leave the
  // torrent saved with no record to own it).
  if (const auto found = find_download(*manager->store, id);
      found && found->kind == DownloadKind::Torrent && found->infoHash && torrent::parse_info_hash(*found->infoHash))
    if (const auto session = started_torrent_session(*manager); session && session->is_stopped())
      co_return std::string(torrent::kSessionStopped);
  co_await run_blocking(manager->runtime.blocking_pool(), [&] {
    {
      std::lock_guard lock(manager->jobs_mutex);
      if (const auto it = manager->jobs.find(id); it != manager->jobs.end()) it->second.removing = delete_file;
      else if (const auto e = manager->ending.find(id); e != manager->ending.end()) e->second.removing = delete_file;
    }
    pause_download(*manager, id);
    return 0;
  });
  for (int i = 0; i < manager->times.remove_polls; ++i) {
    {
      std::lock_guard lock(manager->jobs_mutex);
      // Until its end is made: a finished file may be in place while the record still shows the
      // download running.
      if (!manager->jobs.contains(id) && !manager->ending.contains(id)) break;
    }
    co_await sleep_for(manager->times.remove_poll);
  }
  const auto record = find_download(*manager->store, id);
  if (!record) co_return std::nullopt;
  std::string not_saved;
  // The record as it left the list, once its removal is on disk.
  std::optional<Download> gone;
  co_await run_blocking(manager->runtime.blocking_pool(), [&] {
    std::error_code ec;
    // The record leaves the list and the journal says so, naming the files that go with it,
    // before any file is touched (a torrent's included, which the session holds): after a crash
    // at any moment the removal either happened (the start finishes what it names) or did not
    // (record and file are both still there).
    std::optional<std::string> trash;
    std::optional<FileIdentity> trash_identity;
    std::optional<std::string> drop;
    std::uint64_t after = 0;
    std::optional<Download> removed;
    std::size_t removed_at = 0;
    // What goes is read from the record as it is when it leaves the list: a job's end made since
    // the look above (the wait may have run out) is one more look.
    for (auto seen = record;;) {
      trash.reset();
      trash_identity.reset();
      drop.reset();
      if (seen->kind == DownloadKind::Http || seen->kind == DownloadKind::Media) {
        drop = part_file_path(*seen).string();
        if (delete_file && is_finished(seen->status)) {
          const auto target = std::filesystem::path(seen->dir) / seen->fileName;
          const auto st = std::filesystem::symlink_status(target, ec);
          if (is_inside(target, seen->dir) && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) {
            trash = target.string();
            trash_identity = file_identity(target);
          }
        }
      }
      auto list = manager->store->downloads.write();
      const auto at = record_position(*manager->store, *list, id);
      if (!at) break;
      const auto it = list->begin() + static_cast<std::ptrdiff_t>(*at);
      if (it->status != seen->status || it->dir != seen->dir || it->fileName != seen->fileName) {
        seen = *it;
        continue;
      }
      manager->add_index.note_removed(*it);
      manager->add_index.note_kept(list.writes(), true);
      removed_at = static_cast<std::size_t>(it - list->begin());
      removed = std::move(*it);
      list->erase(it);
      after = journal_removal(*manager->store, id, trash, drop, trash_identity);
      break;
    }
    if (!removed) return 0;
    if (const auto failure = commit_journal(*manager->store, after)) {
      // Not on disk: the record goes back where it stood and its files stay as they are.
      auto list = manager->store->downloads.write();
      const auto back = list->insert(list->begin() + static_cast<std::ptrdiff_t>(std::min(removed_at, list->size())),
                                     std::move(*removed));
      manager->add_index.note_added(*back);
      manager->add_index.note_kept(list.writes(), true);
      ++manager->store->putBacks;
      not_saved = not_saved_text(*failure);
      return 0;
    }
    if (drop) {
      // A job still stopping may write its part file again after it is deleted below: its end
      // deletes it then.
      std::lock_guard lock(manager->jobs_mutex);
      if (const auto it = manager->jobs.find(id); it != manager->jobs.end()) it->second.removedPart = drop;
      else if (const auto e = manager->ending.find(id); e != manager->ending.end()) e->second.removedPart = drop;
    }
    gone = std::move(removed);
    // A torrent's files go with its torrent, once the session has let it go (below).
    if (gone->kind == DownloadKind::Torrent) return 0;
    if (drop) std::filesystem::remove(*drop, ec);
    if (trash) platform::recycle_file(*trash);
    // The identifier came from a file: only a well-formed one may name a folder to delete.
    if (const auto temp = path_for_id(manager->tempDir, id)) std::filesystem::remove_all(*temp, ec);
    std::lock_guard announcing(manager->announce_mutex);
    manager->emit("download:removed", nlohmann::json{{"id", id}});
    return 0;
  });
  if (!not_saved.empty()) co_return not_saved;
  if (!gone || gone->kind != DownloadKind::Torrent) co_return std::nullopt;
  // Out of the list and on disk: now the torrent leaves the session, its files deleted when
  // asked, and only then is the removal announced. Meanwhile the torrent is left alone
  // (nothing reaches a torrent but through its record). A crash before this leaves the next
  // start's session to drop the saved torrent no record owns; its files then stay.
  co_await remove_torrent_data(manager, *gone, delete_file);
  co_await run_blocking(manager->runtime.blocking_pool(), [&] {
    std::error_code ec;
    if (gone->torrentFile && is_inside(*gone->torrentFile, manager->torrentsDir))
      std::filesystem::remove(*gone->torrentFile, ec);
    std::lock_guard announcing(manager->announce_mutex);
    manager->emit("download:removed", nlohmann::json{{"id", id}});
    return 0;
  });
  co_return std::nullopt;
}

asio::awaitable<void> shutdown_manager(std::shared_ptr<Manager> manager) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(manager->jobs_mutex);
    for (const auto& [id, job] : manager->jobs) ids.push_back(id);
  }
  for (const auto& id : ids) (void)stop_job(*manager, id);
  co_await sleep_for(manager->times.shutdown_grace);
  co_await run_blocking(manager->runtime.blocking_pool(), [&] {
    checkpoint_jobs(*manager);
    {
      auto list = manager->store->downloads.write();
      for (auto& d : *list)
        if (is_active(d.status) && std::find(ids.begin(), ids.end(), d.id) != ids.end())
          d.status = DownloadStatus::Queued;
    }
    manager->store->dirty = true;
    persist_downloads(*manager->store);
    return 0;
  });
  co_await stop_torrent_session(manager);
}

}  // namespace velloran
