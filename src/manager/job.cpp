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
#include "platform/trash.h"
#include "runtime/detached.h"
#include "manager/manager_log.h"

namespace velloran {

namespace {

using manager_log::logger;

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

// A job's end as the user sees it (completed, failed, waiting for a retry) is on disk before the
// list shows it and before it is told: the change is held back from the list and journalled with
// the record, then made and told with "download:upsert" and `then_emit` once a commit holds it
// (HeldEnds). Jobs that end together share one commit: the first writes every end held so far
// while the others wait for it, and the next starts as soon as it is done. The record as changed,
// or none when it is gone or the change did not apply.
asio::awaitable<std::optional<Download>> settle_job_end(std::shared_ptr<Manager> manager, std::string id,
                                                        std::function<bool(Download&)> change,
                                                        std::string_view then_emit) {
  HeldTicket ticket;
  {
    std::lock_guard announcing(manager->announce_mutex);
    ticket = hold_change(*manager->store, id, std::move(change));
    manager->held_ends.add(ticket, std::string(then_emit));
  }
  // The next queued download starts before the end is written, not after: the freed place is
  // taken at once. The record of this job is still active in the list, so it is not among them.
  start_queued(*manager);
  // Waited for on the blocking pool, not with a wake-up left with the commit: nothing a commit
  // does when it ends can reach a waiter that is gone (a shutdown, a cancelled task).
  co_await run_blocking(manager->runtime.blocking_pool(), [&] {
    commit_journal(*manager->store, ticket.after);
    return 0;
  });
  std::lock_guard announcing(manager->announce_mutex);
  std::optional<Download> own;
  const auto made = manager->held_ends.settle(ticket.serial, own, [&](const HeldTicket& t) {
    return make_held_change(*manager->store, t, [&](std::uint64_t writes, const Download& before, const Download& d) {
      manager->add_index.note_changed(writes, before.dir, before.fileName, before.status, d);
    });
  });
  for (const auto& m : made) {
    const nlohmann::json value = payload_of(*m.record);
    manager->emit("download:upsert", value);
    if (!m.then_tell.empty()) manager->emit(m.then_tell, value);
  }
  co_return own;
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
  bool ours = false;
  {
    std::lock_guard lock(manager->jobs_mutex);
    const auto it = manager->jobs.find(id);
    if (it != manager->jobs.end() && it->second.cancel == cancel) {
      manager->ending[id] = {cancel, it->second.removing, it->second.removedPart};
      manager->jobs.erase(it);
      ours = true;
    }
  }

  // How the job ends as the user sees it, as one change of the record (held back until it is on
  // disk), and what the change starts once it is made.
  std::function<bool(Download&)> change = [](Download&) { return false; };
  std::string_view then_emit;
  std::optional<std::chrono::milliseconds> retry_after;
  std::optional<std::string> scan_target;
  const auto now_ms = manager->now_ms();
  switch (outcome.kind) {
    case TransferOutcome::Kind::failed: {
      const auto auto_retry = manager->store->settings.read()->autoRetry;
      const auto current = find_download(*manager->store, id);
      const std::uint32_t retries = current ? current->retries : 0;
      const bool final = fails_for_good(outcome) || retries >= auto_retry || cancel_requested;
      // Only an active record is settled: a pause that came in after the transfer ended keeps
      // its status and its retry count.
      if (final && !cancel_requested) {
        logger()->error("download {} failed: {}", id, outcome.message);
        change = [message = outcome.message, now_ms](Download& d) {
          if (!is_active(d.status)) return false;
          apply_status(d, DownloadStatus::Failed, message, now_ms);
          return true;
        };
        then_emit = "download:failed";
      } else if (!final) {
        const auto delay = retry_delay_seconds(retries);
        logger()->warn("download {} failed ({}), retry {} in {}s", id, outcome.message, retries + 1, delay);
        const auto wait = manager->times.retry_second * delay;
        const auto priority = now_ms + wait.count();
        // The stored ranges of a changed file were dropped: the retry starts from the first byte.
        const bool starts_over = outcome.http && outcome.http->kind == HttpFailure::Kind::file_changed;
        auto text = "Retrying in " + std::to_string(delay) + "s: " + outcome.message;
        if (starts_over) text += "; it will be downloaded again from the start";
        change = [text = std::move(text), priority,
                  now_ms](Download& d) {
          if (!is_active(d.status)) return false;
          d.retries += 1;
          d.priority = priority;
          apply_status(d, DownloadStatus::Queued, text, now_ms);
          return true;
        };
        retry_after = wait;
      }
      break;
    }
    case TransferOutcome::Kind::cancelled:
      if (!cancel_requested)
        change = [now_ms](Download& d) {
          if (!is_active(d.status)) return false;
          apply_status(d, DownloadStatus::Paused, std::nullopt, now_ms);
          return true;
        };
      break;
    case TransferOutcome::Kind::finished: {
      std::optional<std::string> error;
      const auto before = find_download(*manager->store, id);
      // The check runs whatever status a pause gave the record meanwhile: a finished file is
      // never reported completed with its expected checksum unchecked.
      if (before && before->checksum && before->checksum->expected) {
        if (!is_active(before->status) && !is_finished(before->status))
          update_download(*manager, id, [](Download& d) { d.status = DownloadStatus::Downloading; });
        const auto result = co_await verify_checksum(manager, id, false);
        if (result && result->ok == false) error = std::string(kChecksumMismatch);
      }
      if (const auto now = find_download(*manager->store, id)) {
        const Settings settings = *manager->store->settings.read();
        const auto target = std::filesystem::path(now->dir) / now->fileName;
        if (settings.keepServerDate && now->kind == DownloadKind::Http) keep_server_date(*now, target);
        std::error_code ec;
        if (settings.virusScan && std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)))
          scan_target = target.string();
      }
      change = [error, now_ms](Download& d) {
        d.retries = 0;
        d.segments.clear();
        if (d.total == 0) d.total = d.done;
        d.done = d.total;
        // A torrent that went on seeding stays seeding.
        apply_status(d, d.status == DownloadStatus::Seeding ? DownloadStatus::Seeding : DownloadStatus::Completed,
                     error, now_ms);
        return true;
      };
      then_emit = "download:completed";
      break;
    }
  }
  const auto settled = co_await settle_job_end(manager, id, std::move(change), then_emit);
  Manager::EndingJob removal;
  if (ours) {
    std::lock_guard lock(manager->jobs_mutex);
    // A later job of the same download may have taken the place meanwhile: only ours goes.
    if (const auto it = manager->ending.find(id); it != manager->ending.end() && it->second.cancel == cancel) {
      removal = std::move(it->second);
      manager->ending.erase(it);
    }
  }
  // Removed before this end was made: the removal saw the record unfinished, so a finished file
  // goes with its record when the removal took the files, and a part file the stopping transfer
  // wrote again after the removal deleted it goes in any case.
  const bool take_file = !settled && removal.removing.value_or(false) &&
                         outcome.kind == TransferOutcome::Kind::finished && record.kind != DownloadKind::Torrent &&
                         !outcome.path.empty();
  if (take_file || removal.removedPart) {
    co_await run_blocking(manager->runtime.blocking_pool(), [&] {
      if (find_download(*manager->store, id)) return 0;
      if (take_file) {
        logger()->info("download {} was removed with its file as it finished: {} goes too", id, outcome.path.string());
        platform::recycle_file(outcome.path);
      }
      if (removal.removedPart) {
        // Unless a download added since has been given the freed name.
        const auto list = manager->store->downloads.read();
        const bool named = std::any_of(list->begin(), list->end(), [&](const Download& d) {
          return part_file_path(d).string() == *removal.removedPart;
        });
        std::error_code ec;
        if (!named) std::filesystem::remove(*removal.removedPart, ec);
      }
      return 0;
    });
  }
  if (!settled) co_return;
  if (retry_after && settled->status == DownloadStatus::Queued)
    spawn_detached(manager->new_task_executor(), restart_queue_after_job(manager, id, *retry_after),
                   "retry restart " + id);
  // Started after the final status, so that the completion cannot wipe the scan's verdict.
  if (scan_target && is_finished(settled->status))
    spawn_detached(manager->new_task_executor(), scan_for_viruses(manager, id, *scan_target), "virus scan " + id);
}

}  // namespace velloran
