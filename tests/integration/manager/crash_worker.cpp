// A process that runs downloads until all are complete, for the crash test: the first run adds
// the links given on the command line, a later run (after a SIGKILL) only restarts the queue.
// Usage: manager_crash_worker <data folder> <download folder> [url...]
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "worker_config.h"

using namespace velloran;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Runtime runtime(3, 2);
  auto config = testing::worker_config(argv[1], argv[2], runtime, 2);
  auto store = config.store;
  config.times.tick = std::chrono::milliseconds(50);  // a checkpoint every 200 ms
  config.times.retry_second = std::chrono::milliseconds(50);  // a failed attempt is retried at once
  auto manager = Manager::create(std::move(config));
  auto stop = std::make_shared<CancelSignal>();
  asio::co_spawn(runtime.new_strand(), run_tick_loop(manager, stop), asio::detached);
  for (int i = 3; i < argc; ++i) {
    AddRequest req;
    req.url = argv[i];
    const auto r = add_request(*manager, std::move(req));
    if (!r.download) {
      std::cerr << r.error << "\n";
      return 3;
    }
  }
  start_queued(*manager);
  std::cout << "running" << std::endl;
  for (;;) {
    bool all_done = true;
    {
      auto list = store->downloads.read();
      for (const auto& d : *list) all_done = all_done && d.status == DownloadStatus::Completed;
      if (list->empty()) all_done = false;
    }
    if (all_done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop->cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  runtime.stop();
  return 0;
}
