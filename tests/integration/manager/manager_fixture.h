// A manager over a real Store in a fresh data folder, real HTTP from the test server, and an
// event sink, clocks and command runner that the test reads and sets.
#pragma once

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/transfer_engine.h"
#include "log/log.h"
#include "manager/operations.h"
#include "store/download_write.h"
#include "runtime/main_thread.h"
#include "test_http_server.h"

namespace velloran::testing {

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingRunner final : public platform::CommandRunner {
 public:
  bool start(const std::string& program, const std::vector<std::string>& args, platform::CommandDone done = {}) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    int code = 0;
    {
      std::lock_guard lock(mutex);
      started.push_back(line);
      for (const auto& [start_of_line, failure] : failing)
        if (line.starts_with(start_of_line)) code = failure;
    }
    if (done) done(platform::CommandResult{true, code, code ? "refused by the test" : ""});
    return true;
  }
  // Commands whose line begins with a key exit with its code (replaces what was set before).
  void fail(std::vector<std::pair<std::string, int>> lines) {
    std::lock_guard lock(mutex);
    failing = std::move(lines);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return started;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::pair<std::string, int>> failing;
};

// Settable clocks: wall time follows the real clock plus an offset; local time and the
// monotonic clock are whatever the test sets (the monotonic one starts at the real reading).
struct TestClocks {
  std::atomic<std::int64_t> wall_offset_ms{0};
  std::atomic<int> minute_of_day{12 * 60};
  std::atomic<int> weekday{3};
  std::atomic<std::int64_t> mono_offset_ms{0};

  ManagerClocks clocks() {
    auto c = ManagerClocks::system();
    auto wall = c.wall_ms;
    c.wall_ms = [this, wall] { return wall() + wall_offset_ms.load(); };
    c.local = [this] { return LocalTime{minute_of_day.load(), weekday.load()}; };
    c.monotonic = [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(mono_offset_ms.load()); };
    return c;
  }
};

class ManagerFixture : public ::testing::Test {
 protected:
  std::filesystem::path root;
  std::filesystem::path data;
  std::filesystem::path downloads;
  Runtime runtime{3, 2};
  // An engine of this test's own, destroyed before the runtime: its transfers hold timers of
  // the runtime's strands.
  std::shared_ptr<TransferEngine> engine = std::make_shared<TransferEngine>();
  TestHttpServer server;
  TestClocks test_clocks;
  RecordingRunner runner;
  QueuedMainThread main_thread;
  std::shared_ptr<Manager> manager;
  std::mutex events_mutex;
  std::condition_variable events_changed;
  std::vector<Event> events;
  std::vector<std::string> tooltips;
  std::vector<nlohmann::json> ticks;
  ManagerTimes times;
  torrent::TorrentTimes torrent_times;
  std::vector<std::string> scanner_programs;
  std::atomic<int> settings_saves{0};
  std::vector<std::string> notices;  // "title: body" of what the user was told
  // Called first by both event sinks, on the emitting thread; set it before start_manager.
  std::function<void(std::string_view name, const nlohmann::json& payload)> on_emit;
  // The browser bridge's sink, when a test gives one before start_manager.
  EventSink bridge_events;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" /
           (std::string("manager-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    data = root / "data";
    downloads = root / "downloads";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(downloads);
    times.tick = std::chrono::milliseconds(50);
    times.retry_second = std::chrono::milliseconds(20);
    times.shutdown_grace = std::chrono::milliseconds(100);
    times.remove_poll = std::chrono::milliseconds(20);
  }

  void TearDown() override {
    if (manager) {
      for (int i = 0; i < 200; ++i) {
        {
          std::lock_guard lock(manager->jobs_mutex);
          if (manager->jobs.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime.stop();
    manager.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Builds the manager from the data folder; `adjust` edits the loaded settings first.
  void start_manager(const std::function<void(Settings&)>& adjust = {}) {
    auto store = load_store(data);
    {
      auto s = store->settings.write();
      s->downloadDir = downloads.string();
      s->sortIntoCategories = false;
      if (adjust) adjust(*s);
    }
    ManagerConfig config;
    config.dataDir = data;
    config.store = store;
    config.client = build_http_client(engine, "", "");
    config.events = [this](std::string_view name, const nlohmann::json& payload) {
      if (on_emit) on_emit(name, payload);
      std::lock_guard lock(events_mutex);
      events.push_back({std::string(name), payload});
      events_changed.notify_all();
    };
    config.hooks.emit_all = [this](std::string_view name, const nlohmann::json& payload) {
      if (on_emit) on_emit(name, payload);
      std::lock_guard lock(events_mutex);
      ticks.push_back(payload);
    };
    config.hooks.set_tray_tooltip = [this](const std::string& text) {
      std::lock_guard lock(events_mutex);
      tooltips.push_back(text);
    };
    config.hooks.main_thread = &main_thread;
    config.hooks.save_settings = [this] { ++settings_saves; };
    config.hooks.notice = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(events_mutex);
      notices.push_back(title + ": " + body);
    };
    config.hooks.bridge_events = bridge_events;
    config.runtime = &runtime;
    config.times = times;
    config.clocks = test_clocks.clocks();
    config.commands = &runner;
    config.scanner_programs = scanner_programs;
    config.torrent_local_only = true;  // a torrent session, when one starts, stays on 127.0.0.1
    config.torrent_times = torrent_times;
    manager = Manager::create(std::move(config));
  }

  void settings(const std::function<void(Settings&)>& change) { change(*manager->store->settings.write()); }

  std::shared_ptr<ServedFile> serve(const std::string& path, std::size_t size, unsigned seed = 1) {
    auto file = std::make_shared<ServedFile>();
    file->options.body = test_bytes(size, seed);
    server.route(path, serve_file(file));
    return file;
  }

  Download add(const std::string& path, const std::function<void(AddRequest&)>& adjust = {}) {
    AddRequest req;
    req.url = server.url(path);
    if (adjust) adjust(req);
    auto result = add_request(*manager, std::move(req));
    EXPECT_TRUE(result.download) << result.error;
    return result.download.value_or(Download{});
  }

  std::optional<Download> record(const std::string& id) { return find_download(*manager->store, id); }

  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  bool wait_status(const std::string& id, DownloadStatus status,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&] {
      const auto r = record(id);
      return r && r->status == status;
    }, limit);
  }

  // No job runs, and every job that ended has shown its end (it waits for a save first).
  bool wait_no_jobs(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for([&] {
      {
        std::lock_guard announcing(manager->announce_mutex);
        if (!manager->held_ends.empty()) return false;
      }
      std::lock_guard lock(manager->jobs_mutex);
      return manager->jobs.empty();
    }, limit);
  }

  std::size_t running() {
    std::lock_guard lock(manager->jobs_mutex);
    return manager->jobs.size();
  }

  std::vector<Event> events_of(const std::string& id) {
    std::lock_guard lock(events_mutex);
    std::vector<Event> out;
    for (const auto& e : events)
      if ((e.payload.is_object() && e.payload.value("id", "") == id)) out.push_back(e);
    return out;
  }

  // Waits until an event of this name about this download has been sent.
  bool wait_event(const std::string& id, std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(events_mutex);
    return events_changed.wait_for(lock, limit, [&] {
      return std::any_of(events.begin(), events.end(), [&](const Event& e) {
        return e.name == name && e.payload.is_object() && e.payload.value("id", "") == id;
      });
    });
  }

  // Runs a coroutine on the runtime and waits for it.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.new_strand(), std::move(task), asio::use_future).get();
  }
  void run(asio::awaitable<void> task) { asio::co_spawn(runtime.new_strand(), std::move(task), asio::use_future).get(); }

  // The list on disk as the next start reads it: downloads.json with the journal since its last
  // full save replayed.
  nlohmann::json downloads_json() {
    const auto loaded = load_store(data);
    std::string text;
    serialize_download_list(*loaded->downloads.read(), text);
    return nlohmann::json::parse(text);
  }
};

}  // namespace velloran::testing
