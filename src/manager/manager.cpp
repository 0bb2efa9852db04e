#include "manager/manager.h"

#include <ctime>
#include <set>
#include <system_error>

#include "categories/categories.h"
#include "http/record_update.h"
#include "log/log.h"
#include "manager/limit_paused.h"
#include "manager/operations.h"
#include "manager/torrent.h"
#include "media/media.h"
#include "platform/trash.h"
#include "safe_path/sanitize.h"
#include "strings/ascii_case.h"
#include "safe_path/unique_path.h"
#include "json/utf8.h"
#include "store/download_clean.h"
#include "store/download_value.h"
#include "runtime/detached.h"
#include "updater/install.h"
#include "manager/manager_log.h"

namespace velloran {

namespace {
using manager_log::logger;
}  // namespace

ManagerClocks ManagerClocks::system() {
  ManagerClocks c;
  c.wall_ms = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
  };
  c.local = [] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return LocalTime{tm.tm_hour * 60 + tm.tm_min, tm.tm_wday};
  };
  c.monotonic = [] { return std::chrono::steady_clock::now(); };
  return c;
}

Manager::Manager(ManagerConfig& config, std::shared_ptr<SpeedLimiter> speed_limiter)
    : dataDir(config.dataDir),
      tempDir(config.dataDir / "temp"),
      binDir(config.dataDir / "bin"),
      torrentsDir(config.dataDir / "torrents"),
      store(config.store),
      limiter(std::move(speed_limiter)),
      events(std::move(config.events)),
      hooks(std::move(config.hooks)),
      http_download(config.http_download ? std::move(config.http_download) : HttpDownloader(download_http)),
      runtime(*config.runtime),
      times(config.times),
      clocks(std::move(config.clocks)),
      commands(config.commands ? *config.commands : platform::system_command_runner()),
      scanner_programs(std::move(config.scanner_programs)),
      torrent_local_only(config.torrent_local_only),
      torrent_times(config.torrent_times),
      client(std::move(config.client)) {}

std::shared_ptr<Manager> Manager::create(ManagerConfig config) {
  for (const auto& dir : {config.dataDir, config.dataDir / "temp", config.dataDir / "bin", config.dataDir / "torrents"}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // An update's installer that was still coming in when the last run ended is of no use now.
  updater::remove_interrupted_installer_downloads(config.dataDir / "temp");
  // Cookies files and private working folders of engine runs that never ended, before anything
  // (the queue, the bridge) can start a run.
  media::remove_stale_engine_files(config.dataDir / "temp");
  const auto kbps = config.store->settings.read()->speedLimitKbps;
  auto limiter = std::make_shared<SpeedLimiter>(kbps);
  auto manager = std::make_shared<Manager>(config, std::move(limiter));
  const auto interrupted = requeue_interrupted(*manager->store);
  finish_interrupted_removals(*manager->store);
  for (const auto& id : settle_finished_files(*manager->store, manager->now_ms(), interrupted))
    spawn_detached(
        manager->new_task_executor(),
        [](std::shared_ptr<Manager> m, std::string id) -> asio::awaitable<void> {
          (void)co_await verify_checksum(std::move(m), std::move(id));
        }(manager, id),
        "verify " + id);
  // What the download limit paused in the last run goes on: this start begins a new period.
  if (const auto ids = take_limit_paused(manager->dataDir, manager->store->notices); !ids.empty()) {
    const std::set<std::string> paused(ids.begin(), ids.end());
    const auto now = manager->now_ms();
    std::size_t resumed = 0;
    {
      auto list = manager->store->downloads.write();
      for (auto& d : *list)
        if (d.status == DownloadStatus::Paused && paused.contains(d.id)) {
          d.status = DownloadStatus::Queued;
          d.retries = 0;
          d.priority = now;
          ++resumed;
        }
    }
    if (resumed) manager->store->dirty = true;
    logger()->info("resuming {} downloads the download limit paused before the restart", resumed);
  }
  // Copies of .torrent files kept for previews that were never added: no page of the last run
  // can add them any more.
  remove_unused_torrent_copies(manager->torrentsDir, *manager->store->downloads.read());
  // The add path's lookups are built with the rest of the start, not by the first add, which
  // would wait for them on a long list.
  {
    auto list = manager->store->downloads.write();
    manager->add_index.sync(*list, list.writes());
  }
  return manager;
}

NamingSettings naming_settings(const Settings& settings) {
  NamingSettings naming;
  naming.sort_into_categories = settings.sortIntoCategories;
  naming.download_dir = settings.downloadDir;
  for (const auto& [key, folder] : settings.categoryDirs) {
    if (!require_absolute_dir(folder)) continue;
    for (std::size_t i = 0; i < kCategoryTexts.size(); ++i)
      if (key == ascii_lower(kCategoryTexts[i])) naming.category_dirs[static_cast<Category>(i)] = folder;
  }
  return naming;
}

std::optional<std::string> Manager::apply_first_answer(const std::string& download_id, const ResponseProbe& probe,
                                                       const std::optional<std::string>& notice) {
  const auto naming = naming_settings(*store->settings.read());
  static const NamingRules rules{
      [](std::string_view raw) { return sanitize_file_name(raw); },
      [](std::string_view name, std::optional<std::string_view> mime) { return category_of(name, mime); },
      [](const std::filesystem::path& folder, std::string_view name,
         const std::function<bool(const std::filesystem::path&)>& reserved) {
        return unique_target_path(folder, name, reserved);
      }};
  std::vector<std::filesystem::path> reserved;
  {
    auto list = store->downloads.read();
    reserved = reserved_target_paths(*list);
  }
  std::optional<Download> copy;
  {
    std::lock_guard announcing(announce_mutex);
    {
      auto list = store->downloads.write();
      for (auto& d : *list)
        if (d.id == download_id) {
          const auto before_dir = d.dir, before_name = d.fileName;
          apply_probe_to_record(d, probe, reserved, naming, rules);
          add_index.note_target(before_dir, before_name, d);
          if (notice) d.error = notice;
          clean_download(d);
          copy = d;
          break;
        }
    }
    if (!copy) return std::nullopt;
    store->dirty = true;
    emit("download:upsert", download_to_value(*copy));
  }
  return part_file_path(*copy).string();
}

namespace {

// Applies `change` to `d`, a record of the list held under a write guard whose writes() is
// `writes`, cleans it, and tells the add index (when given) what the change did to its target.
template <class Change>
void change_record(AddIndex* index, std::uint64_t writes, Download& d, Change&& change) {
  const std::string before_dir = d.dir, before_name = d.fileName;
  const auto before_status = d.status;
  change(d);
  clean_download(d);
  if (index) index->note_changed(writes, before_dir, before_name, before_status, d);
}

}  // namespace

std::optional<std::string> Manager::restart_ranges(const std::string& download_id,
                                                  const std::vector<Segment>& ranges) {
  std::optional<std::uint64_t> after;
  {
    std::lock_guard jobs_lock(jobs_mutex);
    auto list = store->downloads.write();
    for (auto& d : *list)
      if (d.id == download_id) {
        change_record(&add_index, list.writes(), d, [&](Download& r) {
          r.segments = ranges;
          r.done = 0;
        });
        after = journal_record(*store, d);
        break;
      }
  }
  if (!after) return std::nullopt;
  store->dirty = true;
  // The record in memory keeps the new ranges, none of whose bytes are written: what a save
  // writes of it later fetches again, never trusts, what the file still holds.
  return commit_journal(*store, *after);
}

std::shared_ptr<HttpClient> Manager::http_client() const {
  std::lock_guard lock(client_mutex);
  return client;
}

void Manager::set_http_client(std::shared_ptr<HttpClient> c) {
  std::lock_guard lock(client_mutex);
  client = std::move(c);
}

std::optional<Download> find_download(Store& store, std::string_view id) {
  auto list = store.downloads.read();
  if (const auto at = record_position(store, *list, id)) return (*list)[*at];
  return std::nullopt;
}

namespace {

bool update_record(Store& store, AddIndex* index, std::string_view id, const std::function<void(Download&)>& change) {
  bool found = false;
  {
    auto list = store.downloads.write();
    if (const auto at = record_position(store, *list, id)) {
      change_record(index, list.writes(), (*list)[*at], change);
      found = true;
    }
  }
  if (found) store.dirty = true;
  return found;
}

}  // namespace

bool update_download(Store& store, std::string_view id, const std::function<void(Download&)>& change) {
  return update_record(store, nullptr, id, change);
}

bool update_download(Manager& manager, std::string_view id, const std::function<void(Download&)>& change) {
  return update_record(*manager.store, &manager.add_index, id, change);
}

nlohmann::json payload_of(const Download& d) {
  try {
    return download_to_value(d);
  } catch (...) {
    return nullptr;
  }
}

void apply_status(Download& d, DownloadStatus status, std::optional<std::string> error, std::int64_t now_ms) {
  d.status = status;
  d.error = std::move(error);
  if (d.error) json::repair_utf8(*d.error);  // error texts quote servers and programs
  if (!is_active(status)) clear_live_figures(d);
  if (status == DownloadStatus::Completed) d.finishedAt = now_ms;
}

namespace {

std::optional<Download> change_status(Manager& manager, std::string_view id, const DownloadStatus* from,
                                      std::size_t from_count, DownloadStatus status, std::optional<std::string> error,
                                      std::string_view then_emit) {
  std::lock_guard announcing(manager.announce_mutex);
  std::optional<Download> copy;
  std::optional<std::uint64_t> after;
  {
    auto list = manager.store->downloads.write();
    if (const auto at = record_position(*manager.store, *list, id)) {
      auto& d = (*list)[*at];
      if (from) {
        bool allowed = false;
        for (std::size_t i = 0; i < from_count; ++i) allowed = allowed || d.status == from[i];
        if (!allowed) return std::nullopt;
      }
      change_record(&manager.add_index, list.writes(), d,
                    [&](Download& r) { apply_status(r, status, std::move(error), manager.now_ms()); });
      copy = d;
      // A status the user is shown to keep (paused, completed, failed, queued again) is on disk
      // before it is announced; one a restart sets again (downloading, verifying) waits for a
      // checkpoint.
      if (!is_active(status)) after = journal_record(*manager.store, d);
    }
  }
  if (!copy) return std::nullopt;
  manager.store->dirty = true;
  if (after) commit_journal(*manager.store, *after);
  const nlohmann::json value = payload_of(*copy);
  manager.emit("download:upsert", value);
  if (!then_emit.empty()) manager.emit(then_emit, value);
  return copy;
}

}  // namespace

std::optional<Download> set_download_status(Manager& manager, std::string_view id, DownloadStatus status,
                                            std::optional<std::string> error, std::string_view then_emit) {
  return change_status(manager, id, nullptr, 0, status, std::move(error), then_emit);
}

std::optional<Download> set_download_status_if(Manager& manager, std::string_view id,
                                               std::initializer_list<DownloadStatus> from, DownloadStatus status,
                                               std::optional<std::string> error, std::string_view then_emit) {
  return change_status(manager, id, from.begin(), from.size(), status, std::move(error), then_emit);
}

std::string not_saved_text(const std::string& failure) {
  return "The download list could not be saved, so nothing was changed (" + failure + ")";
}

std::optional<Download> update_and_announce(Manager& manager, std::string_view id,
                                            const std::function<void(Download&)>& change, std::string* not_saved) {
  std::lock_guard announcing(manager.announce_mutex);
  std::optional<Download> copy;
  std::optional<Download> before;
  std::uint64_t after = 0;
  {
    auto list = manager.store->downloads.write();
    if (const auto at = record_position(*manager.store, *list, id)) {
      auto& d = (*list)[*at];
      before = d;
      change(d);
      clean_download(d);
      manager.add_index.note_changed(list.writes(), before->dir, before->fileName, before->status, d);
      copy = d;
      // A change that changes nothing writes nothing.
      if (!(*before == d)) after = journal_record(*manager.store, d);
    }
  }
  if (!copy) return std::nullopt;
  if (after) {
    const auto failure = commit_journal(*manager.store, after);
    // A command's change is answered as not made; one the program makes itself stands, and the
    // list stays marked for the next full save.
    if (failure && not_saved) {
      // The disk holds the record as it was: so does the list again, unless the record moved
      // on meanwhile (a job's figures), which then stands.
      {
        auto list = manager.store->downloads.write();
        if (const auto at = record_position(*manager.store, *list, id)) {
          auto& d = (*list)[*at];
          if (d == *copy) {
            d = *before;
            manager.add_index.note_changed(list.writes(), copy->dir, copy->fileName, copy->status, d);
            // A save that read the change already reads the list again.
            ++manager.store->putBacks;
          }
        }
      }
      *not_saved = not_saved_text(*failure);
      return std::nullopt;
    }
  }
  manager.emit("download:upsert", download_to_value(*copy));
  return copy;
}

void start_queued(Manager& manager);

std::optional<std::string> resume_download(Manager& manager, std::string_view id) {
  const auto record = find_download(*manager.store, id);
  if (!record) return std::nullopt;
  if (record->status != DownloadStatus::Paused && record->status != DownloadStatus::Failed) return std::nullopt;
  const auto now = manager.now_ms();
  // Only a record still paused or failed is requeued: a remove or another resume may have
  // come in between.
  std::string not_saved;
  (void)update_and_announce(
      manager, id,
      [&](Download& d) {
        if (d.status != DownloadStatus::Paused && d.status != DownloadStatus::Failed) return;
        d.retries = 0;
        d.priority = now;
        apply_status(d, DownloadStatus::Queued, std::nullopt, now);
      },
      &not_saved);
  if (!not_saved.empty()) return not_saved;
  start_queued(manager);
  return std::nullopt;
}

void mark_seeding(Manager& manager, std::string_view id) {
  update_download(manager, id, [](Download& d) { d.status = DownloadStatus::Seeding; });
}

std::vector<std::string> settle_finished_files(Store& store, std::int64_t now_ms,
                                               const std::unordered_set<std::string>& interrupted) {
  std::vector<std::string> to_verify;
  bool changed = false;
  {
    auto list = store.downloads.write();
    for (auto& d : *list) {
      if (d.kind != DownloadKind::Http || d.status != DownloadStatus::Queued) continue;
      // A size of 0 is also what a download that never had an answer shows: an empty file is
      // taken only for one that was running when the last run ended, whose name and size were
      // committed just before the move.
      if (d.total == 0 && !interrupted.contains(d.id)) continue;
      std::error_code ec;
      const auto part = part_file_path(d);
      if (std::filesystem::symlink_status(part, ec).type() != std::filesystem::file_type::not_found) continue;
      const auto target = std::filesystem::path(d.dir) / d.fileName;
      const auto status = std::filesystem::symlink_status(target, ec);
      if (ec || !std::filesystem::is_regular_file(status)) continue;
      const auto size = std::filesystem::file_size(target, ec);
      if (ec || size != d.total) continue;
      d.segments.clear();
      d.done = d.total;
      d.retries = 0;
      if (d.checksum && d.checksum->expected) {
        // Checked before it counts as completed; verify_checksum settles it.
        apply_status(d, DownloadStatus::Verifying, std::nullopt, now_ms);
        to_verify.push_back(d.id);
      } else {
        apply_status(d, DownloadStatus::Completed, std::nullopt, now_ms);
      }
      logger()->info("download {} had finished before the restart: {} is there at its full size", d.id,
                     target.string());
      changed = true;
    }
  }
  if (changed) store.dirty = true;
  return to_verify;
}

void finish_interrupted_removals(Store& store) {
  for (const auto& path : store.unfinishedDrops) {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) logger()->info("deleted {}, left by a removal cut short", path.string());
  }
  for (const auto& file : store.unfinishedTrash) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(file.path, ec);
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) continue;
    // The name may have gone to another download since (one kept by the user after its own
    // removal): only the very file the removal named goes, and a line that does not say which
    // file it named moves nothing.
    if (!file.identity || file_identity(file.path) != file.identity) {
      logger()->info("leaving {} in place: it is not the file of the download removed before the last run ended",
                     file.path.string());
      continue;
    }
    logger()->info("moving {} to the trash: its download was removed just before the last run ended",
                   file.path.string());
    platform::recycle_file(file.path);
  }
  store.unfinishedDrops.clear();
  store.unfinishedTrash.clear();
}

std::unordered_set<std::string> requeue_interrupted(Store& store) {
  std::unordered_set<std::string> requeued;
  {
    auto list = store.downloads.write();
    for (auto& d : *list) {
      if (is_active(d.status)) {
        requeued.insert(d.id);
        d.status = DownloadStatus::Queued;
        d.speed = 0;
        d.connections = 0;
      } else if (d.status == DownloadStatus::Seeding) {
        d.status = DownloadStatus::Completed;
      }
    }
  }
  store.dirty = true;
  return requeued;
}

}  // namespace velloran
