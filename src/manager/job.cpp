#include <sys/stat.h>

#include <array>
#include <cctype>
#include <fcntl.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/proxy.h"
#include "strings/white_space.h"
#include "log/log.h"
#include "manager/live_positions.h"
#include "manager/operations.h"
#include "runtime/detached.h"

namespace velloran {

namespace {

auto logger() { return log::get("velloran_lib::manager"); }

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The positions of a transfer that has ended, stored in its record after the flush; the flush
// happens outside the jobs lock.
void store_last_positions(Manager& manager, const std::string& id) {
  std::shared_ptr<LiveTransfer> live;
  {
    std::lock_guard lock(manager.jobs_mutex);
    const auto it = manager.jobs.find(id);
    if (it != manager.jobs.end()) live = it->second.live;
  }
  if (live) save_live_positions(manager, id, *live);
}

asio::awaitable<void> restart_queue_after_job(std::shared_ptr<Manager> manager, std::string id,
                                              std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  const auto record = find_download(*manager->store, id);
  if (record && record->status == DownloadStatus::Queued) start_queued(*manager);
}

void keep_server_date(const Download& record, const std::filesystem::path& target) {
  if (!record.lastModified) return;
  const auto when = parse_http_date(trim_white_space(*record.lastModified));
  if (!when) return;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(*when);
  times[1].tv_nsec = 0;
  if (::futimens(fd, times) == 0) logger()->info("kept server date for {}", target.string());
  ::close(fd);
}

}  // namespace

bool is_final_failure(std::string_view message) {
  // The proxy refused the login: every try would send the same one.
  if (message.find(kProxyLoginRefused) != std::string_view::npos) return true;
  // "not trusted": a server certificate that does not verify; retrying cannot change it.
  static constexpr std::array<std::string_view, 8> words{"404",     "403",         "private",           "not supported",
                                                         "Invalid", "unavailable", "Disk write failed", "not trusted"};
  for (const auto word : words) {
    std::size_t from = 0;
    while ((from = message.find(word, from)) != std::string_view::npos) {
      const bool left = from == 0 || !is_word_char(message[from - 1]);
      const auto after = from + word.size();
      const bool right = after >= message.size() || !is_word_char(message[after]);
      if (left && right) return true;
      ++from;
    }
  }
  return false;
}

bool fails_for_good(const TransferOutcome& outcome) {
  if (outcome.http) return is_final(*outcome.http);
  return outcome.final || is_final_failure(outcome.message);
}

std::uint32_t retry_delay_seconds(std::uint32_t retries) {
  const std::uint32_t d = 5u << std::min<std::uint32_t>(retries, 5);
  return std::min<std::uint32_t>(d, 120);
}

asio::awaitable<void> run_download_job(std::shared_ptr<Manager> manager, Download record,
                                       std::shared_ptr<CancelSignal> cancel, std::shared_ptr<LiveTransfer> live) {
  const std::string id = record.id;
  TransferOutcome outcome;
  try {
    outcome = co_await run_transfer(record, manager, cancel, live);
  } catch (const std::exception& e) {
    outcome = {TransferOutcome::Kind::failed, {}, std::string("Internal error: ") + e.what()};
  } catch (...) {
    outcome = {TransferOutcome::Kind::failed, {}, "Internal error: unknown exception"};
  }
  // What a crash says is nobody's verdict on the file.
  if (outcome.kind == TransferOutcome::Kind::failed && !outcome.http && record.kind == DownloadKind::Http)
    outcome.http = HttpFailure{HttpFailure::Kind::internal};

  bool cancel_requested = true;
  {
    std::lock_guard lock(manager->jobs_mutex);
    const auto it = manager->jobs.find(id);
    // A newer registration under the same id is not ours: this job counts as cancelled.
    if (it != manager->jobs.end() && it->second.cancel == cancel) cancel_requested = cancel->is_cancelled();
  }
  store_last_positions(*manager, id);
  {
    std::lock_guard lock(manager->jobs_mutex);
    const auto it = manager->jobs.find(id);
    if (it != manager->jobs.end() && it->second.cancel == cancel) manager->jobs.erase(it);
  }

  static constexpr std::initializer_list<DownloadStatus> kActive{DownloadStatus::Probing, DownloadStatus::Downloading,
                                                                DownloadStatus::Merging, DownloadStatus::Verifying};
  switch (outcome.kind) {
    case TransferOutcome::Kind::failed: {
      const auto auto_retry = manager->store->settings.read()->autoRetry;
      const auto current = find_download(*manager->store, id);
      const std::uint32_t retries = current ? current->retries : 0;
      const bool final = fails_for_good(outcome) || retries >= auto_retry || cancel_requested;
      if (final && !cancel_requested) {
        logger()->error("download {} failed: {}", id, outcome.message);
        (void)set_download_status_if(*manager, id, kActive, DownloadStatus::Failed, outcome.message,
                                     "download:failed");
      } else if (!final) {
        const auto delay = retry_delay_seconds(retries);
        logger()->warn("download {} failed ({}), retry {} in {}s", id, outcome.message, retries + 1, delay);
        const auto wait = manager->times.retry_second * delay;
        // Counted and requeued in one step with the status check, so that a pause that came
        // in after the transfer ended keeps its status and its retry count.
        bool requeued = false;
        update_download(*manager->store, id, [&](Download& d) {
          if (!is_active(d.status)) return;
          d.retries += 1;
          d.priority = manager->now_ms() + wait.count();
          requeued = true;
        });
        if (requeued &&
            set_download_status_if(*manager, id, kActive, DownloadStatus::Queued,
                                   "Retrying in " + std::to_string(delay) + "s: " + outcome.message)) {
          spawn_detached(manager->new_task_executor(), restart_queue_after_job(manager, id, wait),
                         "retry restart " + id);
        }
      }
      break;
    }
    case TransferOutcome::Kind::cancelled:
      if (!cancel_requested) (void)set_download_status_if(*manager, id, kActive, DownloadStatus::Paused, std::nullopt);
      break;
    case TransferOutcome::Kind::finished: {
      update_download(*manager->store, id, [](Download& d) {
        d.retries = 0;
        d.segments.clear();
        if (d.total == 0) d.total = d.done;
        d.done = d.total;
      });
      std::optional<std::string> error;
      const auto before = find_download(*manager->store, id);
      // The check runs whatever status a pause gave the record meanwhile: a finished file is
      // never reported completed with its expected checksum unchecked.
      if (before && before->checksum && before->checksum->expected) {
        if (!is_active(before->status) && !is_finished(before->status))
          update_download(*manager->store, id, [](Download& d) { d.status = DownloadStatus::Downloading; });
        const auto result = co_await verify_checksum(manager, id);
        if (result && result->ok == false) error = std::string(kChecksumMismatch);
      }
      const auto now = find_download(*manager->store, id);
      const auto final_status =
          now && now->status == DownloadStatus::Seeding ? DownloadStatus::Seeding : DownloadStatus::Completed;
      std::optional<std::string> scan_target;
      if (now) {
        const Settings settings = *manager->store->settings.read();
        const auto target = std::filesystem::path(now->dir) / now->fileName;
        if (settings.keepServerDate && now->kind == DownloadKind::Http) keep_server_date(*now, target);
        std::error_code ec;
        if (settings.virusScan && std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)))
          scan_target = target.string();
      }
      (void)set_download_status(*manager, id, final_status, error, "download:completed");
      // Started after the final status, so that the completion cannot wipe the scan's verdict.
      if (scan_target)
        spawn_detached(manager->new_task_executor(), scan_for_viruses(manager, id, *scan_target), "virus scan " + id);
      break;
    }
  }
  // The next queued download starts before the list is written, not after: the save also
  // carries the statuses the start just set. Jobs that end together share one save (each full
  // save of a long list costs tens of milliseconds of the blocking pool): a save that has not
  // begun takes every change made before it begins.
  start_queued(*manager);
  if (!manager->job_save_pending.exchange(true)) {
    // Right away after a quiet spell; during a burst of endings at most one save per interval.
    using SteadyClock = std::chrono::steady_clock;
    const auto last = SteadyClock::time_point(SteadyClock::duration(manager->last_job_save.load()));
    const auto next = last + manager->times.job_save_interval;
    if (const auto now = SteadyClock::now(); next > now) {
      asio::steady_timer timer(co_await asio::this_coro::executor, next - now);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await run_blocking(manager->runtime.blocking_pool(), [&] {
      manager->job_save_pending = false;
      manager->last_job_save = SteadyClock::now().time_since_epoch().count();
      persist_downloads(*manager->store);
      return 0;
    });
  }
}

}  // namespace velloran
