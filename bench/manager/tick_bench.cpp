// The cost of one tick of the download manager with 10,000 downloads in the list (16 running,
// the rest queued), the cost of saving that list, and the CPU the process uses while the tick
// loop runs at its real period. Run: build/release/bench/manager/manager_tick_bench
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <iostream>

#include "manager/operations.h"

using namespace velloran;

namespace {

struct Setup {
  std::filesystem::path dir;
  Runtime runtime{2, 2};
  std::shared_ptr<Manager> manager;
  std::vector<std::shared_ptr<LiveTransfer>> live;

  explicit Setup(bool with_running = true, std::chrono::milliseconds tick = std::chrono::milliseconds(500)) {
    dir = std::filesystem::temp_directory_path() / ("velloran-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto store = load_store(dir);
    {
      auto list = store->downloads.write();
      for (int i = 0; i < 10000; ++i) {
        Download d;
        d.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        d.url = "https://example.com/files/file" + std::to_string(i) + ".bin";
        d.fileName = "file" + std::to_string(i) + ".bin";
        d.title = d.fileName;
        d.dir = "/home/user/Downloads";
        d.status = with_running && i < 16 ? DownloadStatus::Downloading : DownloadStatus::Queued;
        d.total = 100 << 20;
        d.priority = i;
        d.segments = {{0, 50 << 20, 0}, {(50 << 20) + 1, (100 << 20) - 1, (50 << 20) + 1}};
        list->push_back(std::move(d));
      }
    }
    ManagerConfig config;
    config.dataDir = dir;
    config.store = store;
    config.runtime = &runtime;
    config.times.tick = tick;
    config.hooks.emit_all = [](std::string_view, const nlohmann::json&) {};
    manager = Manager::create(std::move(config));
    // 16 running HTTP jobs with live figures, registered as start_queued would.
    auto records = manager->store->downloads.write();
    std::lock_guard lock(manager->jobs_mutex);
    for (int i = 0; i < (with_running ? 16 : 0); ++i) {
      (*records)[static_cast<std::size_t>(i)].status = DownloadStatus::Downloading;
      JobHandle h;
      h.sampledAt = std::chrono::steady_clock::now();
      h.live = std::make_shared<LiveTransfer>();
      h.live->total = 100 << 20;
      h.live->segments = {{0, 50 << 20, 0, true}, {(50 << 20) + 1, (100 << 20) - 1, (50 << 20) + 1, true}};
      live.push_back(h.live);
      manager->jobs.emplace((*records)[static_cast<std::size_t>(i)].id, std::move(h));
    }
  }
  ~Setup() {
    runtime.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void advance() {
    for (auto& l : live) l->downloaded += 64 << 10;
  }
};

// A tick that updates the live figures and sends the tick event (no checkpoint, no scheduler).
void BM_TickLiveFigures(benchmark::State& state) {
  Setup setup;
  TickState tick;
  tick.counter = 1;  // the next tick is tick 2: tooltip, but neither checkpoint nor scheduler
  for (auto _ : state) {
    setup.advance();
    tick.counter = 1;
    asio::co_spawn(setup.runtime.new_strand(), run_tick(setup.manager, tick), asio::use_future).get();
  }
}
BENCHMARK(BM_TickLiveFigures)->Unit(benchmark::kMicrosecond);

// The checkpoint's save: the whole list of 10,000 records written to downloads.json.
void BM_SaveList(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    setup.manager->store->dirty = true;
    checkpoint_jobs(*setup.manager);
  }
}
BENCHMARK(BM_SaveList)->Unit(benchmark::kMillisecond);

// CPU time of the whole process over 10 s of the real tick loop.
void report_loop_cpu(bool with_running) {
  Setup setup(with_running);
  auto stop = std::make_shared<CancelSignal>();
  rusage before{}, after{};
  auto loop = asio::co_spawn(setup.runtime.new_strand(), run_tick_loop(setup.manager, stop), asio::use_future);
  std::thread mover([&] {
    while (!stop->is_cancelled()) {
      setup.advance();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The first checkpoint writes the list that start-up repaired (a one-off save of 10,000 records);
  // the steady state is measured after it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop->cancel();
  loop.get();
  mover.join();
  ::getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "tick loop, 10,000 downloads (" << (with_running ? "16 running" : "none running") << "): " << (cpu(after) - cpu(before)) / wall * 100.0
            << " % of one core over " << wall << " s after the first checkpoint (later saves included)\n";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  report_loop_cpu(true);
  report_loop_cpu(false);
  return 0;
}
