// The cost of adding 10,000 links, to an empty list and to a list that already holds 10,000
// downloads: paused as a list import adds them, with the duplicate rule "skip", queued while
// every download slot is busy, and all under one file name so that each needs a numbered name.
// Run: build/release/bench/manager/manager_add_bench [adds]
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <string>

#include "http/client.h"
#include "manager/operations.h"
#include "store/download_write.h"

using namespace velloran;

namespace {

// One row of the result table. An empty settings or request function is skipped by run(), so {} in
// the scenario list leaves the defaults in place.
struct Scenario {
  const char* name;
  std::function<void(Settings&)> settings;
  // Called after the URL and startPaused have been filled in, so it can override either; the int
  // is the index of the add.
  std::function<void(AddRequest&, int)> request;
  bool busy_slots = false;
};

// Builds a new store and manager for one scenario, times only the loop of adds, prints one row and
// tears everything down, so no list carries over from one row to the next.
void run(const Scenario& scenario, int existing, int adds) {
  // The process id keeps two benchmark processes apart. Calls within one process share the path,
  // which is why it is emptied before use.
  const auto dir = std::filesystem::temp_directory_path() / ("velloran-add-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "downloads");
  Runtime runtime{2, 2};
  auto store = load_store(dir / "data");
  {
    // The guard lives only in this block, so the settings are unlocked again before the manager is
    // created and the adds begin.
    auto s = store->settings.write();
    s->downloadDir = (dir / "downloads").string();
    s->sortIntoCategories = false;
    // Matches the 16 placeholder jobs that a busy_slots scenario registers below; changing one
    // without the other would leave slots free.
    s->maxParallel = 16;
    if (scenario.settings) scenario.settings(*s);
  }
  {
    auto list = store->downloads.write();
    for (int i = 0; i < existing; ++i) {
      Download d;
      // Starting at 100000000000 keeps the last group at twelve digits: i = 9999 gives
      // 100000009999.
      d.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      d.url = "https://example.com/old/file" + std::to_string(i) + ".bin";
      d.fileName = "old" + std::to_string(i) + ".bin";
      d.title = d.fileName;
      d.dir = (dir / "downloads").string();
      // Even records are completed and odd ones paused, so none of the existing downloads is
      // waiting in the queue.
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
  // Empty handles occupy all the slots without any transfer behind them, so the downloads added as
  // queued find no room to start.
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
    // A refused add still counts towards the time and the average; it is only reported at the end
    // of the row.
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
  // The manager holds a plain pointer to the runtime, so it is told to close first, then the
  // runtime stops, and only then is this reference dropped.
  manager->closing = true;
  runtime.stop();
  manager.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A batch of links to a loopback port that refuses connections, added as add_many adds them
// (the queue started once, after the batch), while a reader asks for the whole list every 20 ms
// as the page does: the batch's time, the longest wait for the list, and how often the list
// file is written over the next two seconds while the downloads fail one after another.
void run_dead_links(int adds) {
  // The socket is bound but never listens, so connections to it are refused. It stays open until
  // the end so that the port remains reserved.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads the choice
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(sock, reinterpret_cast<sockaddr*>(&addr), len);
  (void)::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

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
  }
  ManagerConfig config;
  config.dataDir = dir / "data";
  config.store = store;
  config.runtime = &runtime;
  config.client = build_http_client(shared_transfer_engine(), "", "");
  config.events = [](std::string_view, const nlohmann::json& payload) { (void)payload.dump(); };
  config.hooks.emit_all = [](std::string_view, const nlohmann::json&) {};
  auto manager = Manager::create(std::move(config));
  // Created after the manager, so its start-up writes are not counted, and before the first add.
  // Non-blocking mode makes the later read loop end once no events are left.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  (void)::inotify_add_watch(watch, (dir / "data").c_str(), IN_MOVED_TO);

  std::atomic<bool> reading{true};
  std::atomic<std::int64_t> slowest_us{0};
  std::thread reader([&] {
    while (reading) {
      const auto asked = std::chrono::steady_clock::now();
      std::string out;
      {
        // The list is turned into text while the read lock is held, so the measured time covers
        // both the wait and the serialising. The block releases the lock before the sleep.
        const auto list = store->downloads.read();
        for (const auto& d : *list) serialize_download(d, out);
      }
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count();
      // Only this thread stores the value, so a separate load and store loses no update.
      slowest_us = std::max<std::int64_t>(slowest_us, us);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < adds; ++i) {
    AddRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/f" + std::to_string(i) + ".bin";
    (void)add_request(*manager, std::move(req), std::nullopt, false);
  }
  start_queued(*manager);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  reading = false;
  reader.join();
  int writes = 0;
  alignas(inotify_event) char buf[64 * 1024];
  // Events vary in length and several can arrive in one read. Each step skips the header and the
  // padded name: 16 + 16 = 32 bytes for downloads.json.
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len && std::string_view(e->name) == "downloads.json") ++writes;
      p += sizeof(inotify_event) + e->len;
    }
  // The lambda drops the read lock on return, before the downloads are paused below.
  const auto failed = [&] {
    const auto list = store->downloads.read();
    return std::count_if(list->begin(), list->end(), [](const Download& d) { return d.error.has_value(); });
  }();
  std::cout << std::left << std::setw(34) << "queued, to a refusing port" << std::right << std::setw(7) << 0
            << std::setw(8) << adds << std::fixed << std::setprecision(1) << std::setw(12) << seconds * 1e6 / adds
            << " us" << std::setprecision(3) << std::setw(11) << seconds << " s\n"
            << "  then 2 s of failing downloads: " << failed << " attempts failed, downloads.json written " << writes
            << " times; the longest read of the list took " << slowest_us / 1000 << " ms\n";

  // Pausing comes first, then 300 ms for running jobs to wind down while the runtime still works.
  pause_all_downloads(*manager);
  manager->closing = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runtime.stop();
  manager.reset();
  ::close(watch);
  ::close(sock);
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
  // Each scenario runs on an empty list and on one of 10,000, giving eight rows.
  for (const auto& scenario : scenarios)
    for (const int existing : {0, 10000}) run(scenario, existing, adds);
  run_dead_links(std::min(adds, 5000));
  return 0;
}
