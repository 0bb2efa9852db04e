#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "manager/limit_paused.h"
#include "manager/operations.h"
#include "platform/power.h"
#include "store/download_value.h"
#include "manager/manager_log.h"

namespace velloran {

namespace {

using manager_log::logger;

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// `segments`: the connections' live positions, for the page's connections map; the record's own
// are written only at checkpoints and reach the page with the next change of the record.
nlohmann::json tick_item(const Download& d, const std::vector<Segment>* segments) {
  nlohmann::json item = nlohmann::json::object();
  item["id"] = d.id;
  item["status"] = std::string(to_text(d.status));
  item["done"] = d.done;
  item["total"] = d.total;
  item["speed"] = d.speed;
  item["eta"] = d.eta ? nlohmann::json(*d.eta) : nlohmann::json(nullptr);
  item["connections"] = d.connections;
  item["peers"] = d.peers ? nlohmann::json(*d.peers) : nlohmann::json(nullptr);
  item["uploadSpeed"] = d.uploadSpeed ? nlohmann::json(*d.uploadSpeed) : nlohmann::json(nullptr);
  if (segments && !segments->empty()) {
    auto list = nlohmann::json::array();
    for (const Segment& s : *segments) list.push_back({{"start", s.start}, {"end", s.end}, {"pos", s.pos}});
    item["segments"] = std::move(list);
  }
  return item;
}

// The text a running HTTP download shows while every connection fails and retries: nothing
// while one receives, or before the failing has lasted kReconnectNoticeAfter.
std::optional<std::string> reconnect_notice(JobHandle& job, LiveTransfer& live,
                                            std::chrono::steady_clock::time_point now) {
  std::optional<std::string> problem;
  if (live.receiving.load() == 0 && live.connections.load() > 0) problem = live.problem();
  if (!problem) {
    job.idleSince.reset();
    return std::nullopt;
  }
  if (!job.idleSince) job.idleSince = now;
  if (now - *job.idleSince < kReconnectNoticeAfter) return job.reconnectNotice;
  return "Reconnecting: " + *problem;
}

// Live figures into the records and one tick item per running download. `announce` gets the
// downloads whose text changed, to be announced once the jobs are unlocked.
nlohmann::json live_figures(Manager& manager, std::vector<std::string>& announce) {
  nlohmann::json items = nlohmann::json::array();
  const auto now = manager.clocks.monotonic();
  std::lock_guard lock(manager.jobs_mutex);
  for (auto& [id, job] : manager.jobs) {
    std::vector<Segment> segments;
    if (job.live) {
      segments = job.live->segment_snapshot();
      std::stable_sort(segments.begin(), segments.end(),
                       [](const Segment& a, const Segment& b) { return a.start < b.start; });
      const auto done = job.live->downloaded.load();
      const auto total = job.live->total.load();
      // Only connections that receive count: a dead server's shows none.
      const auto connections = job.live->receiving.load();
      const auto notice = reconnect_notice(job, *job.live, now);
      const auto shown = job.reconnectNotice;
      bool text_changed = false;
      const bool resumable = job.live->resumable.load();
      // Only what arrived since the last sample: the stored progress a resumed transfer starts
      // from is no speed.
      const auto received = job.live->received.load();
      const auto delta = received >= job.sampledReceived ? received - job.sampledReceived : 0;
      // While no connection receives and nothing came, the download has no speed: a figure
      // fading from the last one would promise bytes (and an end) that do not come.
      const bool stalled = connections == 0 && delta == 0;
      // When bytes come again, the average starts from then.
      auto& samples = job.speedSamples;
      if (stalled) samples.clear();
      else if (samples.empty()) samples.emplace_back(job.sampledAt, job.sampledReceived);
      samples.emplace_back(now, received);
      // Keep the last sample at or before the window's start, so the average spans the window.
      while (samples.size() > 2 && now - samples[1].first >= manager.times.speed_window) samples.pop_front();
      const auto& [oldest_at, oldest_received] = samples.front();
      double elapsed = now > oldest_at ? std::chrono::duration<double>(now - oldest_at).count() : 0.0;
      elapsed = std::max(elapsed, 0.001);
      const auto bytes = received >= oldest_received ? received - oldest_received : 0;
      const double smoothed = stalled ? 0.0 : static_cast<double>(bytes) / elapsed;
      job.sampledReceived = received;
      job.sampledAt = now;
      const auto speed = saturating_u64(smoothed);
      std::optional<std::uint64_t> eta;
      if (speed != 0 && total > done) eta = (total - done) / speed;
      update_download(manager, id, [&](Download& d) {
        d.done = done;
        if (total != 0) d.total = total;
        d.resumable = resumable;
        // A pause or failure that came in before the job ended has already cleared these.
        if (!is_active(d.status)) return;
        d.speed = speed;
        d.eta = eta;
        d.connections = connections;
        // The notice replaces only what none but the transfer puts on a running record (an
        // earlier notice), and goes when the connections receive again.
        if (notice != shown && (d.error == shown || (notice && !shown))) {
          d.error = notice;
          text_changed = true;
        }
      });
      if (text_changed) announce.push_back(id);
      job.reconnectNotice = notice;
    }
    // Read in place: a copy would take a torrent's whole file list along at every tick.
    const auto list = manager.store->downloads.read();
    for (const auto& d : *list)
      if (d.id == id) {
        items.push_back(tick_item(d, d.kind == DownloadKind::Http ? &segments : nullptr));
        break;
      }
  }
  return items;
}

struct QuotaActions {
  std::vector<std::string> to_pause;
  std::vector<std::string> to_resume;
  // What the limit now holds paused, to be kept across a restart; unset when it did not change.
  std::optional<std::vector<std::string>> remember;
};

QuotaActions quota_step(Manager& manager, const Settings& settings, const nlohmann::json& items) {
  QuotaActions actions;
  std::lock_guard lock(manager.quota_mutex);
  auto& q = manager.quota;
  if (settings.quotaEnabled) {
    const auto period = manager.times.quota_hour * std::max<std::uint32_t>(settings.quotaHours, 1);
    const auto now = manager.clocks.monotonic();
    if (!q.windowStart) q.windowStart = now;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *q.windowStart) >= period) {
      if (q.reached) {
        actions.to_resume = std::move(q.pausedIds);
        actions.remember.emplace();
        logger()->info("download limit window ended: resuming {} downloads", actions.to_resume.size());
      }
      q.pausedIds.clear();
      q.windowStart = now;
      q.bytesUsed = 0;
      q.reached = false;
    }
    for (const auto& item : items)
      if (item["status"] == "downloading") {
        const auto add = saturating_u64(static_cast<double>(item["speed"].get<std::uint64_t>()) * 0.5);
        q.bytesUsed = add > std::numeric_limits<std::uint64_t>::max() - q.bytesUsed
                          ? std::numeric_limits<std::uint64_t>::max()
                          : q.bytesUsed + add;
      }
    if (!q.reached) {
      const auto limit = settings.quotaMb >= (std::uint64_t{1} << 44) ? std::numeric_limits<std::uint64_t>::max()
                                                                      : settings.quotaMb << 20;
      if (q.bytesUsed >= limit) {
        q.reached = true;
        for (const auto& item : items) {
          const auto status = download_status_from_text(item["status"].get<std::string>());
          if (status && is_active(*status)) actions.to_pause.push_back(item["id"].get<std::string>());
        }
        q.pausedIds = actions.to_pause;
        actions.remember = actions.to_pause;
        logger()->warn("download limit reached ({} MB in {} h): pausing {} downloads", settings.quotaMb,
                       settings.quotaHours, actions.to_pause.size());
      }
    }
  } else {
    if (q.reached) {
      actions.to_resume = std::move(q.pausedIds);
      actions.remember.emplace();
    }
    q = QuotaState{};
  }
  return actions;
}

void scheduler_step(Manager& manager, TickState& state) {
  const bool open = in_schedule_window(manager);
  if (open) {
    if (!state.window_was_open) {
      logger()->info("scheduler window opened");
      start_queued(manager);
    }
    // A download the limit paused has not finished: it goes on when the period ends.
    std::set<std::string> limit_paused;
    {
      std::lock_guard lock(manager.quota_mutex);
      limit_paused.insert(manager.quota.pausedIds.begin(), manager.quota.pausedIds.end());
    }
    bool unfinished = false, any = false;
    {
      auto list = manager.store->downloads.read();
      for (const auto& d : *list)
        if (d.queue == "scheduled") {
          any = true;
          unfinished = unfinished || d.status == DownloadStatus::Queued || is_active(d.status) ||
                       (d.status == DownloadStatus::Paused && limit_paused.contains(d.id));
        }
    }
    const std::string when_done = manager.store->settings.read()->schedule.whenDone;
    if (!unfinished && any && when_done != "none") {
      logger()->info("scheduled queue finished, running action {}", when_done);
      auto told = [notice = manager.hooks.notice](std::optional<std::string> failure) {
        if (!failure) return;
        logger()->warn("the when-done action failed: {}", *failure);
        if (notice) notice("The scheduled queue has finished", *failure);
      };
      if (when_done == "sleep") platform::hibernate_or_suspend(manager.commands, told);
      if (when_done == "shutdown") platform::schedule_shutdown(manager.commands, told);
      manager.store->settings.write()->schedule.enabled = false;
      if (manager.hooks.save_settings) manager.hooks.save_settings();
    }
  } else if (state.window_was_open) {
    logger()->info("scheduler window closed: pausing scheduled downloads");
    std::vector<std::string> ids;
    {
      auto list = manager.store->downloads.read();
      for (const auto& d : *list)
        if (d.queue == "scheduled" && is_active(d.status)) ids.push_back(d.id);
    }
    for (const auto& id : ids) {
      pause_download(manager, id);
      (void)set_download_status(manager, id, DownloadStatus::Queued, std::nullopt);
    }
  }
  state.window_was_open = open;
}

}  // namespace

std::string tray_tooltip_text(const nlohmann::json& ticks) {
  std::uint64_t n = 0, done = 0, total = 0, speed = 0;
  for (const auto& t : ticks) {
    if (t["status"] != "downloading") continue;
    ++n;
    speed += t["speed"].get<std::uint64_t>();
    if (const auto tt = t["total"].get<std::uint64_t>(); tt != 0) {
      total += tt;
      done += t["done"].get<std::uint64_t>();
    }
  }
  if (n == 0) return "Velloran";
  std::string text = fmt::format("Velloran \xE2\x80\x94 {} downloading", n);
  if (total != 0) text += fmt::format(" \xC2\xB7 {}%", done * 100 / total);
  text += fmt::format(" \xC2\xB7 {:.1f} MB/s", static_cast<double>(speed) / 1048576.0);
  return text;
}

namespace {

// Whether a tick number c with c % every == at lies in (from, to]: the periodic work of a tick
// that stands for several still comes once per period.
bool passes(std::uint64_t from, std::uint64_t to, std::uint64_t every, std::uint64_t at) {
  const std::uint64_t first = from + 1 + (at + every - (from + 1) % every) % every;
  return first <= to;
}

bool nothing_running(Manager& manager) {
  std::lock_guard lock(manager.jobs_mutex);
  return manager.jobs.empty();
}

// Ticks one wait stands for while nothing runs: the list's save (every fourth tick) keeps its
// pace, the rest waits for a job to start.
constexpr std::uint64_t kIdleStep = 4;

}  // namespace

asio::awaitable<void> run_tick(std::shared_ptr<Manager> manager, TickState& state) {
  const std::uint64_t before = state.counter;
  state.counter += std::max<std::uint64_t>(state.step, 1);
  nlohmann::json items;
  {
    // Read and sent under one hold of the announce lock: a status change announced in between
    // would otherwise be followed by a tick item that still shows the status before it.
    std::lock_guard announcing(manager->announce_mutex);
    std::vector<std::string> announce;
    items = live_figures(*manager, announce);
    // A reconnecting download's text, or its end, reaches the page with its record.
    for (const auto& id : announce)
      if (const auto record = find_download(*manager->store, id)) manager->emit("download:upsert", download_to_value(*record));
    if (!items.empty() && manager->hooks.emit_all) {
      try {
        manager->hooks.emit_all("downloads:tick", items);
      } catch (...) {
      }
    }
  }
  const Settings settings = *manager->store->settings.read();
  auto actions = quota_step(*manager, settings, items);
  if (!actions.to_pause.empty() || !actions.to_resume.empty() || actions.remember) {
    co_await run_blocking(manager->runtime.blocking_pool(), [&] {
      // Kept before the pauses: a restart in between still resumes them.
      if (actions.remember) (void)remember_limit_paused(manager->dataDir, *actions.remember);
      for (const auto& id : actions.to_pause) pause_download(*manager, id);
      if (!actions.to_pause.empty())
        manager->emit("quota:reached", nlohmann::json{{"mb", settings.quotaMb}, {"hours", settings.quotaHours}});
      for (const auto& id : actions.to_resume) resume_download(*manager, id);
      if (!actions.to_resume.empty()) start_queued(*manager);
      return 0;
    });
  }
  if (passes(before, state.counter, 2, 0)) {
    auto text = tray_tooltip_text(items);
    if (text != state.last_tooltip) {
      state.last_tooltip = text;
      if (manager->hooks.main_thread && manager->hooks.set_tray_tooltip)
        (void)manager->hooks.main_thread->post([hook = manager->hooks.set_tray_tooltip, text] { hook(text); });
    }
  }
  // With no job and nothing to save there is nothing to checkpoint: no thread is woken for it.
  if (passes(before, state.counter, 4, 0) && (!items.empty() || manager->store->dirty))
    co_await run_blocking(manager->runtime.blocking_pool(), [&] {
      checkpoint_jobs(*manager);
      return 0;
    });
  if (passes(before, state.counter, 60, 1))
    co_await run_blocking(manager->runtime.blocking_pool(), [&] {
      scheduler_step(*manager, state);
      return 0;
    });
}

asio::awaitable<void> run_tick_loop(std::shared_ptr<Manager> manager, std::shared_ptr<CancelSignal> stop) {
  TickState state;
  // The loop's own strand: a wake posted there runs once the loop waits.
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto next = std::chrono::steady_clock::now();
  while (!stop || !stop->is_cancelled()) {
    try {
      co_await run_tick(manager, state);
    } catch (const std::exception& e) {
      logger()->error("tick failed: {}", e.what());
    }
    // The wake is in place before the jobs are looked at: a job that starts in between still
    // finds it.
    {
      std::lock_guard lock(manager->tick_wake_mutex);
      manager->tick_wake = [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      };
    }
    const bool idle = nothing_running(*manager);
    if (!idle) {
      std::lock_guard lock(manager->tick_wake_mutex);
      manager->tick_wake = nullptr;
    }
    state.step = idle ? kIdleStep : 1;
    // Late ticks fire back to back until the timer has caught up.
    next += manager->times.tick * static_cast<int>(state.step);
    timer->expires_at(next);
    asio::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) {
      // A job started: its first figures come now, the next ones a tick apart.
      state.step = 1;
      next = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace velloran
