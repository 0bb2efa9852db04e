#include "manager/media_transfer.h"

#include "log/log.h"
#include "manager/manager.h"
#include "manager/operations.h"
#include "media/stale_engines.h"
#include "safe_path/sanitize.h"
#include "store/download_id.h"
#include "manager/manager_log.h"

namespace velloran {
namespace {

using manager_log::logger;

constexpr std::string_view kInvalidId = "Invalid download identifier";

// Removes the run's cookies file whatever way the branch is left.
struct CookiesFile {
  std::optional<std::filesystem::path> path;
  ~CookiesFile() {
    std::error_code ec;
    if (path) std::filesystem::remove(*path, ec);
  }
};

}  // namespace

void apply_engine_progress(Manager& manager, std::string_view id, const media::EngineEvent& event) {
  if (const auto* p = std::get_if<media::EngineProgress>(&event)) {
    update_download(manager, id, [&](Download& d) {
      d.total = std::max(d.total, p->total);
      d.done = p->done;
      // A pause that came in meanwhile has cleared these already.
      if (!is_active(d.status)) return;
      d.speed = p->speed;
      d.eta = p->eta;
      d.connections = 1;
    });
  } else if (std::holds_alternative<media::EngineMerging>(event)) {
    (void)set_download_status_if(manager, id, {DownloadStatus::Downloading}, DownloadStatus::Merging, std::nullopt);
  } else if (const auto* s = std::get_if<media::EngineStarted>(&event)) {
    std::lock_guard lock(manager.jobs_mutex);
    if (const auto it = manager.jobs.find(std::string(id)); it != manager.jobs.end()) it->second.pid = s->pid;
  }
}

asio::awaitable<TransferOutcome> run_media_transfer(Download record, std::shared_ptr<Manager> manager,
                                                    std::shared_ptr<CancelSignal> cancel) {
  const auto engine = media::find_tool_binary(media::kEngineName, manager->binDir);
  if (!engine)
    co_return TransferOutcome{TransferOutcome::Kind::failed, {}, std::string(media::kEngineMissingSentence), true};
  const auto ffmpeg = media::find_tool_binary(media::kFfmpegName, manager->binDir);
  const Settings settings = *manager->store->settings.read();
  // The run's own folder is removed whole at the end: only a well-formed identifier names it.
  const auto run_dir = path_for_id(manager->tempDir, record.id);
  if (!run_dir) co_return TransferOutcome{TransferOutcome::Kind::failed, {}, std::string(kInvalidId)};

  media::EngineJob job;
  job.url = record.url;
  job.temp_dir = *run_dir;
  std::error_code ec;
  std::filesystem::create_directories(job.temp_dir, ec);
  if (const auto it = record.headers.find("referer"); it != record.headers.end())
    job.headers.emplace_back(it->first, it->second);
  job.format = record.media.format;
  job.audio_format = record.media.audioFormat;
  job.audio_kbps = record.media.audioKbps;
  job.network = media::EngineNetwork::from_settings(settings);
  job.rate_limit = settings.speedLimitKbps * 1024;
  job.connections = std::min<std::uint32_t>(record.maxConnections, 16);
  job.keep_server_date = settings.keepServerDate;
  CookiesFile cookies{media::write_engine_cookies(manager->tempDir, record.cookieJar)};
  job.cookies = cookies.path;

  // An engine still running in this folder belongs to a program before this one (ours end with
  // it, an older one's may not have): two engines must never write into one folder. Finding it
  // reads other processes' environments, which may wait.
  co_await run_blocking(manager->runtime.blocking_pool(), [&] { return media::end_stale_engines(job.temp_dir); });

  const std::string id = record.id;
  auto report = [manager, id](const media::EngineEvent& event) { apply_engine_progress(*manager, id, event); };
  // The engine's process group ends with the cancel signal, also when it comes before the pid is
  // known; pause and shutdown end it through the pid as well.
  const auto result = co_await media::run_engine_download(std::move(job), *engine, ffmpeg, report, cancel);
  {
    std::lock_guard lock(manager->jobs_mutex);
    if (const auto it = manager->jobs.find(id); it != manager->jobs.end() && it->second.cancel == cancel)
      it->second.pid.reset();
  }
  switch (result.kind) {
    case media::EngineRunResult::Kind::cancelled:
      co_return TransferOutcome{TransferOutcome::Kind::cancelled, {}, {}};
    case media::EngineRunResult::Kind::failed:
      // A failure no retry mends leaves nothing behind; one that is retried keeps the engine's
      // partial files for the next run (--continue), but not an empty folder.
      if (result.final) {
        std::filesystem::remove_all(*run_dir, ec);
      } else {
        std::filesystem::remove(*run_dir, ec);  // only when empty
      }
      co_return TransferOutcome{TransferOutcome::Kind::failed, {}, result.error, result.final};
    case media::EngineRunResult::Kind::finished:
      break;
  }
  // The engine's "video.<ext>" goes to "<the record's stem>.<ext>" in the record's folder, under a
  // free name: another download's file of the same title is never taken or replaced. The
  // extension is the engine's only when it is a video or sound type; a page that names its file
  // "clip.desktop" gets the record's own.
  const auto wanted =
      std::filesystem::path(record.dir) /
      sanitize_file_name(media::output_stem(record.fileName) + media::placed_extension(result.path, record.fileName));
  const auto placed = co_await run_blocking(manager->runtime.blocking_pool(),
                                            [&] { return place_finished_file(result.path, wanted); });
  if (!placed.path) {
    std::filesystem::remove(*run_dir, ec);  // only when empty
    co_return TransferOutcome{TransferOutcome::Kind::failed, {}, placed.error};
  }
  std::filesystem::remove_all(*run_dir, ec);
  const auto& path = *placed.path;
  std::error_code size_ec;
  auto size = std::filesystem::file_size(path, size_ec);
  if (size_ec) size = 0;
  update_download(*manager, id, [&](Download& d) {
    const auto before_dir = d.dir, before_name = d.fileName;
    d.fileName = path.filename().string();
    if (path.has_parent_path()) d.dir = path.parent_path().string();
    manager->add_index.note_target(before_dir, before_name, d);
    d.total = size;
    d.done = size;
  });
  logger()->info("video download {} finished: {}", id, path.string());
  co_return TransferOutcome{TransferOutcome::Kind::finished, path, {}};
}

}  // namespace velloran
