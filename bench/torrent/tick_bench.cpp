// The manager's tick with 100 torrents in the list, all of them running, and what their transfers
// add every poll period: one snapshot of each torrent from a real session that holds 100 seeding
// torrents, copied into its record. Run: build/release/bench/torrent/torrent_tick_bench
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "manager/operations.h"
#include "manager/torrent.h"
#include "torrent/session.h"
#include "torrent_peers.h"

using namespace velloran;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTorrents = 100;

struct Figures {
  double median_us = 0;
  double p95_us = 0;
  double max_us = 0;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 95 / 100], us.back()};
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto dir = std::filesystem::temp_directory_path() / ("velloran-torrent-tick-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "seed");

  // 100 small torrents with their data, so that the session holds 100 seeding torrents.
  std::vector<testing::MadeTorrent> made;
  for (int i = 0; i < kTorrents; ++i) {
    testing::TorrentRecipe recipe;
    recipe.name = "t" + std::to_string(i);
    recipe.files = {{"a.bin", 48 * 1024, static_cast<unsigned>(i * 3 + 1)},
                    {"b.bin", 16 * 1024, static_cast<unsigned>(i * 3 + 2)},
                    {"c.bin", 8 * 1024, static_cast<unsigned>(i * 3 + 3)}};
    recipe.piece_size = 16 * 1024;
    recipe.v1_only = true;
    made.push_back(testing::make_torrent(dir / "seed", recipe));
  }

  Runtime runtime{2, 2};
  auto store = load_store(dir / "data");
  {
    auto list = store->downloads.write();
    for (int i = 0; i < kTorrents; ++i) {
      Download d;
      d.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      d.kind = DownloadKind::Torrent;
      d.url = made[static_cast<std::size_t>(i)].magnet(6881);
      d.infoHash = made[static_cast<std::size_t>(i)].info_hash;
      d.fileName = "t" + std::to_string(i);
      d.title = d.fileName;
      d.dir = (dir / "seed").string();
      d.status = DownloadStatus::Downloading;
      d.total = made[static_cast<std::size_t>(i)].total;
      d.priority = i;
      d.torrentFiles = {{0, "a.bin", 48 * 1024, true}, {1, "b.bin", 16 * 1024, true}, {2, "c.bin", 8 * 1024, true}};
      list->push_back(std::move(d));
    }
  }
  ManagerConfig config;
  config.dataDir = dir / "data";
  config.store = store;
  config.runtime = &runtime;
  config.torrent_local_only = true;
  config.hooks.emit_all = [](std::string_view, const nlohmann::json&) {};
  auto manager = Manager::create(std::move(config));
  {
    // 100 running torrent jobs, registered as the queue does (a torrent job has no live figures:
    // its transfer writes the record at each poll).
    auto records = manager->store->downloads.write();
    std::lock_guard lock(manager->jobs_mutex);
    for (const auto& d : *records) {
      JobHandle h;
      h.sampledAt = Clock::now();
      manager->jobs.emplace(d.id, std::move(h));
    }
  }

  // The tick as the loop runs it, checkpoint and scheduler ticks included.
  TickState tick;
  std::vector<double> ticks;
  for (int i = 0; i < 400; ++i) {
    const auto start = Clock::now();
    asio::co_spawn(runtime.new_strand(), run_tick(manager, tick), asio::use_future).get();
    ticks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const auto t = figures(ticks);
  std::printf("tick, %d running torrents in the list: median %.0f us, 95%% %.0f us, max %.0f us over %zu ticks   (target <= 2 ms)\n",
              kTorrents, t.median_us, t.p95_us, t.max_us, ticks.size());

  // What the 100 transfers do between two ticks: a snapshot of each from the session, into its record.
  auto started = asio::co_spawn(runtime.new_strand(), torrent_session(manager), asio::use_future).get();
  if (!started.session) {
    std::fprintf(stderr, "torrent session: %s\n", started.error.c_str());
    return 1;
  }
  for (int i = 0; i < kTorrents; ++i) {
    torrent::AddSpec spec;
    spec.bytes = made[static_cast<std::size_t>(i)].bytes;
    spec.save_path = dir / "seed";
    const auto added = asio::co_spawn(runtime.new_strand(), started.session->add(std::move(spec)), asio::use_future).get();
    if (added.kind != torrent::AddOutcome::Kind::added) {
      std::fprintf(stderr, "add: %s\n", added.error.c_str());
      return 1;
    }
    started.session->resume_if_paused(added.info_hash);
  }
  const auto until = Clock::now() + std::chrono::seconds(60);
  for (bool all = false; !all && Clock::now() < until;) {
    all = true;
    for (const auto& m : made)
      if (const auto s = started.session->stats(m.info_hash); !s || !s->finished) all = false;
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> ids;
  for (const auto& d : *store->downloads.read()) ids.push_back(d.id);
  std::vector<double> rounds;
  // As the transfers poll: each holds the file list it copied into its record at the first poll.
  std::vector<std::uint64_t> known(made.size(), 0);
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    for (std::size_t k = 0; k < made.size(); ++k) {
      const auto snap = started.session->stats(made[k].info_hash, known[k]);
      if (!snap) continue;
      update_download(*store, ids[k], [&](Download& d) { apply_torrent_snapshot(d, *snap); });
      known[k] = snap->files_revision;
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const auto r = figures(rounds);
  std::printf("one poll of each of the %zu torrents (snapshot from the session into the record): median %.0f us, 95%% %.0f us, max %.0f us\n",
              ids.size(), r.median_us, r.p95_us, r.max_us);

  ticks.clear();
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    asio::co_spawn(runtime.new_strand(), run_tick(manager, tick), asio::use_future).get();
    ticks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const auto t2 = figures(ticks);
  std::printf("tick again with the session running and the records filled: median %.0f us, 95%% %.0f us, max %.0f us\n",
              t2.median_us, t2.p95_us, t2.max_us);

  asio::co_spawn(runtime.new_strand(), stop_torrent_session(manager), asio::use_future).get();
  runtime.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
