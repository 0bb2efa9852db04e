// The tick loop over running downloads: progress ticks and the tray tooltip, the download
// limit with an injected monotonic clock, the schedule window with an injected local clock
// (also across midnight), the when-done action through a recording command runner, the
// virus scan with stand-in scanner programs, and the checkpoints beside a torrent of many files.
#include <fstream>
#include <iostream>

#include <sys/resource.h>
#include <sys/stat.h>

#include "manager/live_positions.h"
#include "manager/torrent.h"
#include "manager_fixture.h"
#include "platform/virus_scanner.h"
#include "runtime/detached.h"
#include "torrent_peers.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

// The most memory this process has held at once, in KiB.
long peak_memory_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class TickTest : public ManagerFixture {
 protected:
  void tick(TickState& state) { run(run_tick(manager, state)); }
  // A tick on which the scheduler looks (counter modulo 60 is 1).
  void scheduler_tick(TickState& state) {
    state.counter = (state.counter / 60 + 1) * 60;
    tick(state);
  }
  // Adds the torrent as a .torrent file the user picked (a copy in the program's folder); the
  // new record's id.
  std::string add_torrent_file(const MadeTorrent& made, const std::string& name) {
    std::filesystem::create_directories(manager->torrentsDir);
    const auto stored = manager->torrentsDir / (name + ".torrent");
    std::ofstream(stored, std::ios::binary) << made.bytes;
    AddRequest req;
    req.url = "torrent-file:" + stored.string();
    const auto added = add_request(*manager, std::move(req));
    EXPECT_TRUE(added.download) << added.error;
    return added.download ? added.download->id : std::string();
  }
  // Starts the manager and a download of `path` on `connections`, and ticks until it holds 1 MiB.
  Download started_past_a_megabyte(const std::string& path, std::uint32_t connections, TickState& state) {
    start_manager();
    const auto d = add(path, [&](AddRequest& r) { r.connections = connections; });
    EXPECT_TRUE(wait_for([&] {
      tick(state);
      return record(d.id)->done >= (1u << 20);
    }));
    return d;
  }
  void forget_events() {
    std::lock_guard lock(events_mutex);
    ticks.clear();
    events.clear();
  }
  bool logged(log::ScopedCapture& capture, const std::string& text) {
    for (const auto& l : capture.lines())
      if (l.text == text) return true;
    return false;
  }
  std::shared_ptr<ServedFile> slow(const std::string& path, std::uint64_t rate = 200 << 10) {
    auto f = serve(path, 4 << 20);
    f->options.rate = rate;
    return f;
  }
  // Adds `path` and lets the used-up download limit pause it on the next tick.
  Download paused_by_the_limit(const std::string& path, TickState& state,
                               const std::function<void(AddRequest&)>& adjust = {}) {
    const auto d = add(path, adjust);
    EXPECT_TRUE(wait_status(d.id, DownloadStatus::Downloading));
    tick(state);
    EXPECT_TRUE(wait_status(d.id, DownloadStatus::Paused));
    EXPECT_TRUE(wait_no_jobs());
    return d;
  }
  // A dozen ticks of a download that goes on from `stored` bytes, each of its rows at least
  // there, with a speed no more than `ceiling` and a time left to match; and some speed at all.
  // Its upserts since `events` was last cleared hold at least `stored` too.
  void expect_only_new_bytes_counted(TickState& state, const std::string& id, std::uint64_t stored,
                                     std::uint64_t ceiling) {
    bool moved = false;
    for (int i = 0; i < 12; ++i) {
      tick(state);
      nlohmann::json item;
      {
        std::lock_guard lock(events_mutex);
        ASSERT_FALSE(ticks.empty());
        for (const auto& t : ticks.back())
          if (t["id"] == id) item = t;
      }
      SCOPED_TRACE("tick " + std::to_string(i) + ": " + item.dump());
      ASSERT_TRUE(item.is_object());
      const auto done = item["done"].get<std::uint64_t>();
      const auto speed = item["speed"].get<std::uint64_t>();
      EXPECT_GE(done, stored);
      EXPECT_LE(speed, ceiling);
      if (!item["eta"].is_null()) {
        EXPECT_GE(item["eta"].get<std::uint64_t>() + 1, ((4u << 20) - done) / ceiling);
      }
      moved = moved || speed > 0;
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_TRUE(moved) << "the transfer that went on never showed a speed";
    for (const auto& e : events_of(id)) {
      if (e.name == "download:upsert") {
        EXPECT_GE(e.payload["done"].get<std::uint64_t>(), stored) << e.payload.dump();
      }
    }
  }
};

}  // namespace

TEST_F(TickTest, TicksCarryLiveFiguresAndTheTooltip) {
  slow("/a.bin");
  start_manager();
  const auto d = add("/a.bin");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(downloads / "a.bin.vlpart"); }));
  TickState state;
  tick(state);
  std::this_thread::sleep_for(300ms);
  tick(state);
  {
    std::lock_guard lock(events_mutex);
    ASSERT_FALSE(ticks.empty());
    const auto& last = ticks.back();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["id"], d.id);
    EXPECT_EQ(last[0]["status"], "downloading");
    EXPECT_GT(last[0]["done"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(last[0]["total"], 4u << 20);
    EXPECT_GT(last[0]["speed"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(std::vector<std::string>({"id", "status", "done", "total", "speed", "eta", "connections", "peers",
                                        "uploadSpeed", "segments"}).size(),
              last[0].size());
    // The connections map follows the connections while they run: every segment's live position,
    // in file order, not one block made of the total done.
    const auto& segments = last[0]["segments"];
    ASSERT_GT(segments.size(), 1u) << last[0].dump();
    std::uint64_t fetched = 0, previous_start = 0;
    for (const auto& s : segments) {
      const auto start = s["start"].get<std::uint64_t>(), end = s["end"].get<std::uint64_t>(), pos = s["pos"].get<std::uint64_t>();
      EXPECT_GE(start, previous_start);
      EXPECT_TRUE(start <= pos && pos <= end + 1) << s.dump();
      previous_start = start;
      fetched += pos - start;
    }
    EXPECT_GT(fetched, 0u);
  }
  EXPECT_EQ(main_thread.run_pending(), 1);  // the tooltip went through the main thread
  ASSERT_EQ(tooltips.size(), 1u);
  EXPECT_TRUE(tooltips[0].starts_with("Velloran \xE2\x80\x94 1 downloading \xC2\xB7 ")) << tooltips[0];
  EXPECT_TRUE(tooltips[0].ends_with(" MB/s")) << tooltips[0];
  pause_download(*manager, d.id);
}

TEST_F(TickTest, NoRunningDownloadSendsNoTick) {
  start_manager();
  TickState state;
  tick(state);
  tick(state);
  EXPECT_TRUE(ticks.empty());
  main_thread.run_pending();
  EXPECT_EQ(tooltips, std::vector<std::string>{"Velloran"});
}

TEST_F(TickTest, QuotaPausesThenResumesWhenThePeriodEnds) {
  slow("/q1.bin");
  slow("/q2.bin");
  times.quota_hour = 2s;
  log::ScopedCapture capture;
  start_manager([](Settings& s) {
    s.quotaEnabled = true;
    s.quotaMb = 0;  // used up at once
    s.quotaHours = 0;  // counts as one "hour"
  });
  const auto first = add("/q1.bin");
  ASSERT_TRUE(wait_status(first.id, DownloadStatus::Downloading));
  TickState state;
  tick(state);
  ASSERT_TRUE(wait_status(first.id, DownloadStatus::Paused));
  EXPECT_TRUE(logged(capture, "download limit reached (0 MB in 0 h): pausing 1 downloads"));
  {
    std::lock_guard lock(events_mutex);
    const auto it = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name == "quota:reached"; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->payload, (nlohmann::json{{"mb", 0}, {"hours", 0}}));
  }
  // While the limit is used up nothing starts, not even a new download.
  const auto second = add("/q2.bin");
  EXPECT_EQ(record(second.id)->status, DownloadStatus::Queued);
  ASSERT_TRUE(wait_no_jobs());
  // The period ends: the paused download is resumed and the queue starts.
  settings([](Settings& s) { s.quotaMb = 1 << 20; });
  test_clocks.mono_offset_ms = 2500;
  tick(state);
  EXPECT_TRUE(logged(capture, "download limit window ended: resuming 1 downloads"));
  EXPECT_TRUE(wait_status(first.id, DownloadStatus::Downloading));
  EXPECT_TRUE(wait_status(second.id, DownloadStatus::Downloading));
  pause_download(*manager, first.id);
  pause_download(*manager, second.id);
}

TEST_F(TickTest, DisablingTheQuotaResumesWhatItPaused) {
  slow("/q.bin");
  start_manager([](Settings& s) {
    s.quotaEnabled = true;
    s.quotaMb = 0;
  });
  TickState state;
  const auto d = paused_by_the_limit("/q.bin", state);
  settings([](Settings& s) { s.quotaEnabled = false; });
  tick(state);
  EXPECT_TRUE(wait_status(d.id, DownloadStatus::Downloading));
  pause_download(*manager, d.id);
}

TEST_F(TickTest, ScheduleWindowAcrossMidnightOpensAndCloses) {
  slow("/night.bin", 100 << 10);
  log::ScopedCapture capture;
  start_manager([](Settings& s) {
    s.schedule.enabled = true;
    s.schedule.startMinute = 22 * 60;
    s.schedule.stopMinute = 6 * 60;
    s.schedule.days = {};
  });
  test_clocks.minute_of_day = 12 * 60;
  const auto d = add("/night.bin", [](AddRequest& r) { r.queue = "scheduled"; });
  TickState state;
  scheduler_tick(state);
  EXPECT_EQ(record(d.id)->status, DownloadStatus::Queued);  // the window is closed at noon
  EXPECT_EQ(running(), 0u);

  test_clocks.minute_of_day = 23 * 60 + 30;
  scheduler_tick(state);
  EXPECT_TRUE(logged(capture, "scheduler window opened"));
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Downloading));

  test_clocks.minute_of_day = 5 * 60 + 59;  // after midnight, still inside
  scheduler_tick(state);
  EXPECT_EQ(record(d.id)->status, DownloadStatus::Downloading);

  test_clocks.minute_of_day = 6 * 60;
  scheduler_tick(state);
  EXPECT_TRUE(logged(capture, "scheduler window closed: pausing scheduled downloads"));
  ASSERT_TRUE(wait_no_jobs());
  // Sent back to the queue, to start in the next window.
  EXPECT_EQ(record(d.id)->status, DownloadStatus::Queued);
  start_queued(*manager);
  EXPECT_EQ(running(), 0u);
}

TEST_F(TickTest, WhenDoneActionRunsOnceTheScheduledQueueHasFinished) {
  serve("/s.bin", 1000);
  const std::string shutdown = "shutdown -P +1 Velloran finished the scheduled queue.";
  struct Case {
    std::string name;
    std::string when_done;
    std::vector<std::pair<std::string, int>> failing;
    std::vector<std::string> commands;
    std::string notice;  // empty: the user is told nothing
  } cases[] = {
      {"shutdown", "shutdown", {}, {shutdown}, ""},
      {"sleep", "sleep", {}, {"systemctl hibernate"}, ""},
      // Hibernation is often not set up: the computer is suspended instead.
      {"no hibernation", "sleep", {{"systemctl hibernate", 1}}, {"systemctl hibernate", "systemctl suspend"}, ""},
      {"no sleep at all", "sleep", {{"systemctl", 1}}, {"systemctl hibernate", "systemctl suspend"},
       "The scheduled queue has finished: The computer could not be put to sleep after the scheduled queue "
       "(systemctl: refused by the test)."},
      {"shutdown refused", "shutdown", {{"shutdown", 1}}, {shutdown},
       "The scheduled queue has finished: The computer could not be shut down after the scheduled queue "
       "(shutdown: refused by the test)."},
      {"none", "none", {}, {}, ""},
  };
  for (const auto& c : cases) {
    runner.fail(c.failing);
    notices.clear();
    start_manager([&](Settings& s) {
      s.schedule.enabled = true;
      s.schedule.startMinute = 0;
      s.schedule.stopMinute = 24 * 60;
      s.schedule.whenDone = c.when_done;
    });
    const auto d = add("/s.bin", [](AddRequest& r) { r.queue = "scheduled"; });
    ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << c.name << " " << to_text(record(d.id)->status) << " " << record(d.id)->error.value_or("") << " running " << running();
    ASSERT_TRUE(wait_no_jobs());
    const auto before = runner.lines().size();
    const auto saves = settings_saves.load();
    TickState state;
    scheduler_tick(state);
    const auto lines = runner.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.commands) << c.name;
    EXPECT_EQ(manager->store->settings.read()->schedule.enabled, c.when_done == "none") << c.name;
    EXPECT_EQ(settings_saves.load() - saves, c.when_done == "none" ? 0 : 1);
    {
      std::lock_guard lock(events_mutex);
      EXPECT_EQ(notices, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice}) << c.name;
    }
    // Once switched off, the next check finds the window closed and runs nothing more.
    scheduler_tick(state);
    EXPECT_EQ(runner.lines().size(), lines.size());
    run(remove_download(manager, d.id, true));
  }
}

// A download the limit paused goes on when the period ends: the scheduled queue is not done,
// and the computer is not shut down under it. One the user paused counts as finished.
TEST_F(TickTest, DownloadsTheLimitPausedKeepTheScheduledQueueOpen) {
  slow("/limited.bin");
  serve("/small.bin", 1000);
  start_manager([](Settings& s) {
    s.schedule.enabled = true;
    s.schedule.startMinute = 0;
    s.schedule.stopMinute = 24 * 60;
    s.schedule.whenDone = "shutdown";
    s.quotaEnabled = true;
    s.quotaMb = 0;
  });
  TickState state;
  const auto limited = paused_by_the_limit("/limited.bin", state, [](AddRequest& r) { r.queue = "scheduled"; });
  scheduler_tick(state);
  EXPECT_TRUE(runner.lines().empty());
  EXPECT_TRUE(manager->store->settings.read()->schedule.enabled);

  // The limit goes off and gives the download back; the user then pauses it: now it counts as finished.
  settings([](Settings& s) { s.quotaEnabled = false; });
  tick(state);
  ASSERT_TRUE(wait_status(limited.id, DownloadStatus::Downloading));
  pause_download(*manager, limited.id);
  ASSERT_TRUE(wait_no_jobs());
  scheduler_tick(state);
  EXPECT_EQ(runner.lines(), std::vector<std::string>{"shutdown -P +1 Velloran finished the scheduled queue."});
}

// What the limit paused is kept in the data folder, so a restart (a new period) resumes it
// instead of leaving it paused for good.
TEST_F(TickTest, DownloadsTheLimitPausedGoOnAfterARestart) {
  auto file = slow("/kept.bin");
  serve("/own.bin", 1000);
  start_manager([](Settings& s) {
    s.quotaEnabled = true;
    s.quotaMb = 0;
  });
  TickState state;
  const auto d = paused_by_the_limit("/kept.bin", state);
  const auto remembered = data / "limit-paused.json";
  ASSERT_TRUE(std::filesystem::exists(remembered));
  EXPECT_EQ((std::filesystem::status(remembered).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  run(shutdown_manager(manager));
  ASSERT_TRUE(wait_no_jobs());
  EXPECT_EQ(downloads_json()[0]["status"], "paused");

  manager.reset();
  file->options.rate = 0;
  start_manager([](Settings& s) {
    s.quotaEnabled = true;
    s.quotaMb = 1024;
  });
  EXPECT_EQ(record(d.id)->status, DownloadStatus::Queued);
  EXPECT_FALSE(std::filesystem::exists(remembered));
  start_queued(*manager);
  EXPECT_TRUE(wait_status(d.id, DownloadStatus::Completed));

  // A download the user paused stays paused across a restart.
  const auto own = add("/own.bin", [](AddRequest& r) { r.startPaused = true; });
  run(shutdown_manager(manager));
  manager.reset();
  start_manager();
  EXPECT_EQ(record(own.id)->status, DownloadStatus::Paused);
}

// A damaged limit-paused.json counts as absent, as a damaged list file would: read in one pass
// of the list's reader (a deep nesting costs no more than its bytes), nothing in it is resumed,
// a copy is kept and the user is told. A pipe in its place is not read and is left alone.
TEST_F(TickTest, ADamagedRecordOfWhatTheLimitPausedResumesNothing) {
  serve("/kept.bin", 1000);
  const auto remembered = data / "limit-paused.json";
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> make;
    const char* told;  // in the notice's text
    bool copy_kept;
  } cases[] = {
      {"16 MiB of [", [&](const std::string&) { std::ofstream(remembered) << std::string(16u << 20, '['); },
       "could not be read as a list of downloads", true},
      {"an id among other values", [&](const std::string& id) { std::ofstream(remembered) << "[\"" << id << "\", 5]"; },
       "could not be read as a list of downloads", true},
      {"an object", [&](const std::string& id) { std::ofstream(remembered) << "{\"ids\": [\"" << id << "\"]}"; },
       "could not be read as a list of downloads", true},
      {"a named pipe", [&](const std::string&) { ASSERT_EQ(::mkfifo(remembered.c_str(), 0600), 0); },
       "is not a regular file (it is a named pipe)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    start_manager();
    const auto d = add("/kept.bin", [](AddRequest& r) { r.startPaused = true; });
    run(shutdown_manager(manager));
    manager.reset();
    const long peak_before = peak_memory_kib();
    c.make(d.id);

    start_manager();
    // Costs about the file's own size: a whole-document parse of 16 MiB of "[" held over a GiB.
    EXPECT_LT(peak_memory_kib() - peak_before, 256 * 1024) << "KiB more at the peak";
    EXPECT_EQ(record(d.id)->status, DownloadStatus::Paused);
    const auto notices = manager->store->notices.all();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Downloads paused by the download limit stay paused");
    EXPECT_NE(notices[0].text.find(remembered.string() + " " + c.told), std::string::npos) << notices[0].text;
    std::size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(data))
      if (e.path().filename().string().starts_with("limit-paused.corrupt-")) ++copies;
    EXPECT_EQ(copies, c.copy_kept ? 1u : 0u);
    if (c.copy_kept) {
      EXPECT_NE(notices[0].text.find("A copy of the damaged limit-paused.json was kept as " + data.string()),
                std::string::npos)
          << notices[0].text;
      EXPECT_FALSE(std::filesystem::exists(remembered));
    } else {
      EXPECT_EQ(std::filesystem::symlink_status(remembered).type(), std::filesystem::file_type::fifo);
    }
    run(shutdown_manager(manager));
    manager.reset();
  }
}

TEST_F(TickTest, VirusScanVerdicts) {
  const auto script = [&](const std::string& name, const std::string& body) {
    const auto path = root / name;
    std::filesystem::create_directories(root);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  serve("/v.bin", 2000);
  times.scan_limit = 500ms;
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> error;
    std::string log;
  } cases[] = {
      {"clean", "exit 0", std::nullopt, "virus scan clean: "},
      {"threat", "exit 1", std::string(kThreatFound), "virus scan: threat in "},
      // A scan that could not run leaves the record as it is.
      {"broken", "exit 2", std::nullopt, "virus scan unavailable: scanner exit code 2"},
      {"slow", "sleep 5", std::nullopt, "virus scan unavailable: scan timed out"},
      {"", "", std::nullopt, std::string("virus scan unavailable: ") + platform::kNoScannerReason},
  };
  log::ScopedCapture capture;
  log::set_level("velloran_lib::manager", spdlog::level::debug);
  for (const auto& c : cases) {
    capture.clear();
    scanner_programs = {c.name.empty() ? (root / "no-such-scanner").string() : script(c.name, c.body)};
    start_manager([](Settings& s) { s.virusScan = true; });
    const auto d = add("/v.bin");
    ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << c.name;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& l : capture.lines())
        if (l.text.starts_with(c.log)) return true;
      return false;
    }, 10s)) << c.name;
    EXPECT_EQ(record(d.id)->error, c.error) << c.name;
    EXPECT_EQ(record(d.id)->status, DownloadStatus::Completed) << c.name;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(record(d.id)->dir) / record(d.id)->fileName));
    if (!c.error && c.name != "clean") {
      // Said once per run: a second scan that cannot run adds no warning.
      const auto second = add("/v.bin");
      ASSERT_TRUE(wait_status(second.id, DownloadStatus::Completed)) << c.name;
      ASSERT_TRUE(wait_for([&] {
        for (const auto& l : capture.lines())
          if (l.level == spdlog::level::debug && l.text.starts_with("virus scan unavailable: ")) return true;
        return false;
      }, 10s)) << c.name;
      int warnings = 0;
      for (const auto& l : capture.lines())
        warnings += l.level == spdlog::level::warn && l.text.starts_with("virus scan unavailable: ");
      EXPECT_EQ(warnings, 1) << c.name;
      EXPECT_EQ(record(second.id)->error, std::nullopt) << c.name;
      run(remove_download(manager, second.id, true));
    }
    run(remove_download(manager, d.id, true));
  }
  log::clear_levels();
}

// Scans wait for their scanner on the runtime and hashing has a pool of its own: with two slow
// scans and a large checksum check under way, a checkpoint tick (which saves on the blocking
// pool) is not held up.
TEST_F(TickTest, CheckpointIsNotHeldUpByScansOrHashing) {
  serve("/big.bin", 2000);
  times.scan_limit = 20s;
  const auto started_dir = root / "scans";
  std::filesystem::create_directories(started_dir);
  const auto scanner = root / "slow-scanner";
  std::ofstream(scanner) << "#!/bin/sh\ntouch '" << started_dir.string() << "/'$$\nsleep 4\n";
  std::filesystem::permissions(scanner, std::filesystem::perms::owner_all);
  scanner_programs = {scanner.string()};
  start_manager();
  const auto d = add("/big.bin");
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
  const auto file = std::filesystem::path(record(d.id)->dir) / record(d.id)->fileName;
  std::filesystem::resize_file(file, std::uint64_t{1} << 30);  // sparse: quick to make, slow to hash

  for (int i = 0; i < 2; ++i)
    spawn_detached(manager->new_task_executor(), scan_for_viruses(manager, d.id, file.string()), "scan");
  auto verify = asio::co_spawn(runtime.new_strand(), verify_command(manager, d.id, "md5", std::nullopt),
                               asio::use_future);
  ASSERT_TRUE(wait_for([&] {
    return std::distance(std::filesystem::directory_iterator(started_dir), std::filesystem::directory_iterator{}) == 2;
  }, 10s));
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Verifying, 10s));
  // Something for the checkpoint to save.
  (void)update_download(*manager->store, d.id, [](Download& r) { r.description = "changed"; });

  TickState state;
  state.counter = 3;  // the next tick is a checkpoint tick
  const auto start = std::chrono::steady_clock::now();
  tick(state);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::cout << "checkpoint tick: " << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
            << " us\n";
  EXPECT_EQ(record(d.id)->status, DownloadStatus::Verifying);  // the hashing was still under way
  EXPECT_EQ(downloads_json()[0].value("description", ""), "changed");
  EXPECT_TRUE(verify.get().checksum.has_value());
}

// A download whose job has ended, or which stopped while its job winds down, keeps what its end
// stored: a checkpoint does not put back positions copied before, and a tick does not put
// speed and connections back on it (its progress is still taken).
TEST_F(TickTest, StoppedDownloadKeepsWhatItsEndStored) {
  start_manager();
  const auto d = add("/never-requested.bin", [](AddRequest& r) { r.startPaused = true; });
  auto live = std::make_shared<LiveTransfer>();
  live->segments = to_live_segments({Segment{0, 999, 400}});
  live->downloaded = 400;
  live->connections = 3;
  const auto register_job = [&] {
    JobHandle job;
    job.live = live;
    job.sampledAt = manager->clocks.monotonic() - 1s;
    std::lock_guard lock(manager->jobs_mutex);
    manager->jobs.insert_or_assign(d.id, std::move(job));
  };

  save_live_positions(*manager, d.id, *live);  // no job registered: its end has passed
  EXPECT_TRUE(record(d.id)->segments.empty());
  register_job();
  save_live_positions(*manager, d.id, *live);
  ASSERT_EQ(record(d.id)->segments.size(), 1u);
  EXPECT_EQ(record(d.id)->segments[0].pos, 400u);

  TickState state;
  tick(state);
  const auto r = record(d.id).value();
  EXPECT_EQ(r.status, DownloadStatus::Paused);
  EXPECT_EQ(r.done, 400u);
  EXPECT_EQ(r.speed, 0u);
  EXPECT_EQ(r.connections, 0u);
  EXPECT_FALSE(r.eta);
  {
    std::lock_guard lock(manager->jobs_mutex);
    manager->jobs.erase(d.id);
  }
}

// A resumed download's row starts from its stored progress, and its speed and time left count
// only what arrives after the resume, not the stored bytes the transfer picks up again.
TEST_F(TickTest, ResumedDownloadKeepsItsProgressAndMeasuresOnlyNewBytes) {
  constexpr std::uint64_t kRate = 128 << 10;  // per connection, once resumed
  static constexpr std::uint32_t kConnections = 2;
  const auto file = slow("/r.bin", 1 << 20);
  TickState state;
  const auto d = started_past_a_megabyte("/r.bin", kConnections, state);
  ASSERT_FALSE(HasFailure());
  pause_download(*manager, d.id);
  ASSERT_TRUE(wait_no_jobs());
  const auto stored = record(d.id).value();
  ASSERT_EQ(stored.status, DownloadStatus::Paused);
  ASSERT_FALSE(stored.segments.empty());
  ASSERT_GE(stored.done, 1u << 20);
  ASSERT_LT(stored.done, 4u << 20);
  {
    std::lock_guard lock(file->mutex);
    file->options.rate = kRate;
  }
  forget_events();

  resume_download(*manager, d.id);
  // Far above what two throttled connections can bring in any one tick, far below the stored
  // progress counted as if it had just arrived.
  expect_only_new_bytes_counted(state, d.id, stored.done, 4 * kConnections * kRate);
  pause_download(*manager, d.id);
}

// A download still running when the program ends goes on by itself at the next start, from where
// the end stored it: its row keeps that progress from the first tick, and its speed and time left
// count only what the new run receives.
TEST_F(TickTest, DownloadRunningAtTheEndGoesOnAtTheNextStartWithItsProgress) {
  constexpr std::uint64_t kRate = 128 << 10;  // per connection, after the restart
  static constexpr std::uint32_t kConnections = 2;
  const auto file = slow("/r.bin", 1 << 20);
  TickState first_run;
  const auto d = started_past_a_megabyte("/r.bin", kConnections, first_run);
  ASSERT_FALSE(HasFailure());
  run(shutdown_manager(manager));
  ASSERT_TRUE(wait_no_jobs());
  const auto saved = downloads_json();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(saved[0]["status"], "queued") << saved[0].dump();
  const std::uint64_t stored = saved[0]["done"];
  ASSERT_GE(stored, 1u << 20);
  ASSERT_LT(stored, 4u << 20);
  ASSERT_FALSE(saved[0]["segments"].empty());
  {
    std::lock_guard lock(file->mutex);
    file->options.rate = kRate;
  }
  const auto asked_before = server.requests().size();

  // The next start over the same data folder, as the program makes it.
  manager.reset();
  forget_events();
  start_manager();
  start_queued(*manager);
  TickState state;
  expect_only_new_bytes_counted(state, d.id, stored, 4 * kConnections * kRate);
  // It went on from the stored positions instead of starting over.
  const auto requests = server.requests();
  ASSERT_GT(requests.size(), asked_before);
  for (std::size_t i = asked_before; i < requests.size(); ++i)
    EXPECT_FALSE(requests[i].header("range").value_or("bytes=0-").starts_with("bytes=0-")) << i;
  pause_download(*manager, d.id);
}

// With nothing running the loop waits four ticks at a time; a download that starts meanwhile
// still gets its first figures at once, not at the end of that wait.
TEST_F(TickTest, IdleLoopIsWokenByAStartingDownload) {
  times.tick = 1500ms;  // an idle wait of 6 s: far longer than the wake may take
  slow("/w.bin");
  start_manager();
  auto stop = std::make_shared<CancelSignal>();
  auto ticking = asio::co_spawn(runtime.new_strand(), run_tick_loop(manager, stop), asio::use_future);
  std::this_thread::sleep_for(300ms);  // past the first tick: the loop now waits idle
  const auto added_at = std::chrono::steady_clock::now();
  const auto d = add("/w.bin");
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(events_mutex);
    return std::any_of(ticks.begin(), ticks.end(), [&](const nlohmann::json& t) {
      return t.size() == 1 && t[0]["id"] == d.id;
    });
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - added_at, 3s) << "the first tick waited for the idle wait's end";
  stop->cancel();
  pause_download(*manager, d.id);
  ticking.get();
}

// The torrent's job looks at its torrent every poll, but a pause and the torrent's end are acted
// on when they come: with a poll of ten minutes, a pause and then the completion both show at once.
TEST_F(TickTest, TorrentJobActsOnAPauseAndOnTheEndWithoutWaitingForItsPoll) {
  TinyTracker tracker;
  PeerSession seeder;
  TorrentRecipe recipe{"prompt", {{"a.bin", 2 * 1024 * 1024, 7}}};
  recipe.v1_only = true;
  recipe.piece_size = 64 * 1024;
  recipe.trackers = {tracker.announce_url()};
  const auto made = make_torrent(root / "seed", recipe);
  seeder.add(made, root / "seed");
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  seeder.set_upload_limit(64 * 1024);  // about half a minute for the whole

  torrent_times.poll = 10min;
  torrent_times.peer_reconnect = 1s;  // the seed is dialled again soon after the resume
  start_manager();
  const auto id = add_torrent_file(made, "prompt");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for([&] {
    const auto r = record(id);
    return r && r->infoHash == made.info_hash && r->status == DownloadStatus::Downloading;
  }));

  pause_download(*manager, id);
  ASSERT_TRUE(wait_status(id, DownloadStatus::Paused, 60s));
  ASSERT_TRUE(wait_no_jobs()) << "the paused torrent's job ended";

  seeder.set_upload_limit(0);
  resume_download(*manager, id);
  ASSERT_TRUE(wait_status(id, DownloadStatus::Completed, 60s)) << static_cast<int>(record(id)->status);
  const auto r = record(id);
  const auto folder = std::filesystem::path(r->dir) / r->fileName;
  EXPECT_EQ(sha256_file(folder / "a.bin"), made.sha256.at("a.bin"));
  run(stop_torrent_session(manager));
}

// A torrent of two thousand files, fetched slowly from a real seed: the ticks carry its figures,
// but its file list reaches the record and downloads.json once, and figures alone do not
// rewrite the list at every checkpoint (the engine's resume data holds its progress).
TEST_F(TickTest, ManyFileTorrentIsWrittenOutWhenItsListChangesNotAtEveryPoll) {
  TinyTracker tracker;
  PeerSession seeder;
  TorrentRecipe recipe{"many", {}};
  recipe.v1_only = true;
  recipe.piece_size = 16 * 1024;
  recipe.trackers = {tracker.announce_url()};
  constexpr unsigned kFiles = 2000;
  for (unsigned i = 0; i < kFiles; ++i)
    recipe.files.push_back({"d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".bin", 512, i + 1});
  const auto made = make_torrent(root / "seed", recipe);
  seeder.add(made, root / "seed");
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  seeder.set_upload_limit(400 * 1024);  // the 1 MiB takes a few seconds

  torrent_times.poll = 20ms;
  start_manager();
  const auto id = add_torrent_file(made, "many");
  ASSERT_FALSE(id.empty());

  // The tick loop's ticks, a checkpoint every fourth, counting the rewrites of downloads.json
  // while the torrent downloads.
  const auto list_file = data / "downloads.json";
  const auto stamp = [&] {
    struct stat st {};
    (void)::stat(list_file.c_str(), &st);
    return std::tuple(st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
  };
  TickState state;
  int checkpoints = 0, writes = 0;
  auto last = stamp();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(25ms);
    const auto r = record(id);
    ASSERT_TRUE(r);
    if (r->status != DownloadStatus::Downloading) break;
    const bool checkpoint = state.counter % 4 == 3;
    tick(state);
    if (!checkpoint) continue;
    ++checkpoints;
    if (const auto now = stamp(); now != last) {
      ++writes;
      last = now;
    }
  }
  ASSERT_TRUE(wait_status(id, DownloadStatus::Completed, 30s)) << static_cast<int>(record(id)->status);
  ASSERT_GE(checkpoints, 8) << "the download ended too soon to tell";
  // Its start (hash, status) and the arrival of its file list; nothing for new figures.
  EXPECT_LE(writes, 3) << "of " << checkpoints << " checkpoints";
  {
    std::lock_guard lock(events_mutex);
    EXPECT_TRUE(std::any_of(ticks.begin(), ticks.end(), [&](const nlohmann::json& t) {
      return t.size() == 1 && t[0]["id"] == id && t[0]["done"].get<std::uint64_t>() > 0;
    }));
  }

  ASSERT_TRUE(wait_for([&] { return downloads_json()[0]["status"] == "completed"; }));  // the job's end saved it
  const auto r = record(id);
  ASSERT_EQ(r->torrentFiles.size(), kFiles);
  EXPECT_EQ(r->torrentFiles[1999].name, "d3/f1999.bin");
  EXPECT_EQ(r->done, made.total);
  const auto saved = downloads_json();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["torrentFiles"].size(), kFiles);
  EXPECT_EQ(saved[0]["done"], made.total);
  const auto folder = std::filesystem::path(r->dir) / r->fileName;
  for (const auto& [path, sha] : made.sha256) ASSERT_EQ(sha256_file(folder / path), sha) << path;
  run(stop_torrent_session(manager));
}

// The server of a running download is killed: within seconds the row counts no connection and
// says that it reconnects, and why, while the connections go on retrying.
TEST_F(TickTest, DownloadOfAServerThatDiedSaysItReconnects) {
  auto dying = std::make_unique<TestHttpServer>();
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(32 << 20);
  file->options.rate = 512 << 10;  // per connection: far from done when the server goes
  dying->route("/big.bin", serve_file(file));
  start_manager([](Settings& s) { s.connectionsPerDownload = 4; });
  AddRequest request;
  request.url = dying->url("/big.bin");
  const auto d = add_request(*manager, std::move(request)).download.value();
  TickState state;
  const auto ticking_until = [&](const std::function<bool(const Download&)>& pred,
                                 std::chrono::milliseconds limit = 20s) {
    return wait_for([&] {
      tick(state);
      const auto r = record(d.id);
      return r && pred(*r);
    }, limit);
  };
  // The row counts the connections that receive, with no text.
  ASSERT_TRUE(ticking_until([](const Download& r) { return r.connections == 4; })) << record(d.id)->connections;
  EXPECT_FALSE(record(d.id)->error);

  dying.reset();  // its port refuses every connection from now on
  const auto killed = std::chrono::steady_clock::now();
  // As soon as no connection receives, and nothing came since the last tick, the row has no
  // speed and no time left: not a figure that fades over seconds.
  ASSERT_TRUE(ticking_until([](const Download& r) { return r.connections == 0; }));
  tick(state);
  EXPECT_EQ(record(d.id)->speed, 0u);
  EXPECT_FALSE(record(d.id)->eta);
  const std::string notice = "Reconnecting: Could not connect to the server";
  ASSERT_TRUE(ticking_until([&](const Download& r) { return r.error == notice; }))
      << record(d.id)->error.value_or("");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  const auto r = record(d.id).value();
  EXPECT_EQ(r.status, DownloadStatus::Downloading);
  EXPECT_EQ(r.connections, 0u);
  EXPECT_EQ(running(), 1u);  // the retries go on
  // The page was told with the record.
  bool told = false;
  for (const auto& e : events_of(d.id))
    told = told || (e.name == "download:upsert" && e.payload.contains("error") && e.payload["error"] == notice);
  EXPECT_TRUE(told);
  pause_download(*manager, d.id);
  ASSERT_TRUE(wait_no_jobs());
  EXPECT_FALSE(record(d.id)->error);
}

// A reconnect notice goes once bytes arrive again.
TEST_F(TickTest, ReconnectNoticeGoesWhenBytesArriveAgain) {
  const auto body = test_bytes(8 << 20);
  auto first = std::make_shared<ServedFile>();
  first->options.body = body;
  first->options.rate = 4 << 20;
  first->options.close_after = 2 << 20;  // the first answer breaks off
  auto later = std::make_shared<ServedFile>();
  later->options.body = body;
  // After the first answer, and while `down` is set, every request is answered by closing.
  auto down = std::make_shared<std::atomic<bool>>(true);
  server.route("/f.bin", [serve_first = serve_file(first), serve_later = serve_file(later), down,
                          count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& c) {
    if (++*count == 1) return serve_first(r, c);
    if (*down) return c.close_after();
    serve_later(r, c);
  });
  start_manager([](Settings& s) { s.connectionsPerDownload = 1; });
  const auto d = add("/f.bin");
  TickState state;
  const auto ticking_until = [&](const std::function<bool(const Download&)>& pred) {
    return wait_for([&] {
      tick(state);
      const auto r = record(d.id);
      return r && pred(*r);
    });
  };
  ASSERT_TRUE(ticking_until([](const Download& r) { return r.error && r.error->starts_with("Reconnecting: "); }))
      << record(d.id)->error.value_or("");
  EXPECT_EQ(record(d.id)->connections, 0u);
  *down = false;
  ASSERT_TRUE(ticking_until([](const Download& r) { return !r.error; })) << record(d.id)->error.value_or("");
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
  EXPECT_EQ(sha256_file((downloads / "f.bin").string()), sha256_hex(body));
}
