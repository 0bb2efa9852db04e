// The cost of adding 10,000 links, to an empty list and to a list that already holds 10,000
// downloads: paused as a list import adds them, with the duplicate rule "skip", queued while
// every download slot is busy, and all under one file name so that each needs a numbered name.
// Run: build/release/bench/manager/manager_add_bench [adds]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <string>

#include "manager/operations.h"

using namespace velloran;

namespace {

struct Scenario {
  const char* name;
  std::function<void(Settings&)> settings;
  std::function<void(AddRequest&, int)> request;
  bool busy_slots = false;
};

void run(const Scenario& scenario, int existing, int adds) {
  const auto dir = std::filesystem::temp_directory_path() / ("velloran-add-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "downloads");
  Runtime runtime{2, 2};
  auto store = load_store(dir / "data");
  {
    auto s = store->settings.write();
    s->downloadDir = (dir / "downloads").string();
    s->sortIntoCategories = false;
    s->maxParallel = 16;
    if (scenario.settings) scenario.settings(*s);
  }
  {
    auto list = store->downloads.write();
    for (int i = 0; i < existing; ++i) {
      Download d;
      d.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      d.url = "https://example.com/old/file" + std::to_string(i) + ".bin";
      d.fileName = "old" + std::to_string(i) + ".bin";
      d.title = d.fileName;
      d.dir = (dir / "downloads").string();
      d.status = i % 2 ? DownloadStatus::Paused : DownloadStatus::Completed;
      d.priority = i;
      list->push_back(std::move(d));
    }
  }
  std::size_t event_bytes = 0;
  ManagerConfig config;
  config.dataDir = dir / "data";
  config.store = store;
  config.runtime = &runtime;
  // The desktop side turns every event into JSON text; so does this sink.
  config.events = [&event_bytes](std::string_view, const nlohmann::json& payload) { event_bytes += payload.dump().size(); };
  config.hooks.emit_all = [](std::string_view, const nlohmann::json&) {};
  auto manager = Manager::create(std::move(config));
  if (scenario.busy_slots) {
    std::lock_guard lock(manager->jobs_mutex);
    for (int i = 0; i < 16; ++i) manager->jobs.emplace("busy-" + std::to_string(i), JobHandle{});
  }

  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < adds; ++i) {
    AddRequest req;
    req.url = "https://example.com/new/file" + std::to_string(i) + ".bin";
    req.startPaused = true;
    if (scenario.request) scenario.request(req, i);
    if (!add_request(*manager, std::move(req)).download) ++failed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << std::left << std::setw(34) << scenario.name << std::right << std::setw(7) << existing
            << std::setw(8) << adds << std::fixed << std::setprecision(1) << std::setw(12)
            << seconds * 1e6 / adds << " us" << std::setprecision(3) << std::setw(11) << seconds << " s"
            << (failed ? "  (" + std::to_string(failed) + " refused)" : std::string()) << "\n";

  {
    std::lock_guard lock(manager->jobs_mutex);
    manager->jobs.clear();
  }
  manager->closing = true;
  runtime.stop();
  manager.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const int adds = argc > 1 ? std::atoi(argv[1]) : 10000;
  const Scenario scenarios[] = {
      {"paused (a list import)", {}, {}, false},
      {"paused, duplicate rule skip", [](Settings& s) { s.onDuplicate = "skip"; }, {}, false},
      {"queued, every slot busy", {}, [](AddRequest& r, int) { r.startPaused = false; }, true},
      {"paused, all named \"get\"", {},
       [](AddRequest& r, int i) { r.url = "https://example.com/get?id=" + std::to_string(i); }, false},
  };
  std::cout << std::left << std::setw(34) << "adds" << std::right << std::setw(7) << "list" << std::setw(8)
            << "adds" << std::setw(15) << "per add" << std::setw(13) << "total" << "\n";
  for (const auto& scenario : scenarios)
    for (const int existing : {0, 10000}) run(scenario, existing, adds);
  return 0;
}
