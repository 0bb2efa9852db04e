// Loading and saving a download list of 10,000 records, as the program does at start-up and at
// every checkpoint. Targets on the development machine: save <= 100 ms, load <= 150 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "store/download_read.h"
#include "store/download_write.h"
#include "store/store.h"
#include "unit/store/sample_records.h"

namespace velloran {
namespace {

constexpr std::size_t kRecords = 10000;

// A realistic mix: finished files, torrents, and HTTP downloads in progress with segments.
std::vector<Download> make_list(std::size_t records = kRecords) {
  std::vector<Download> list;
  list.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    Download d = i % 4 == 0 ? test::full_record() : test::minimal_record();
    d.id = std::to_string(1000000 + i) + "0123456789abcdef012345678";
    d.fileName = "file-" + std::to_string(i) + ".bin";
    d.title = d.fileName;
    d.createdAt = d.priority = 1700000000000 + static_cast<std::int64_t>(i);
    if (i % 4 == 1) {
      d.kind = DownloadKind::Http;
      d.status = DownloadStatus::Paused;
      for (std::uint64_t s = 0; s < 8; ++s) d.segments.push_back({s << 20, ((s + 1) << 20) - 1, (s << 20) + 4096});
    }
    list.push_back(std::move(d));
  }
  return list;
}

std::filesystem::path bench_dir() {
  auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "bench-tmp" / ("store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_SaveList(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto store = load_store(dir);
  *store->downloads.write() = make_list();
  persist_downloads(*store);  // so every measured save also makes the backup copy
  for (auto _ : state) persist_downloads(*store);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir / "downloads.json"));
  std::filesystem::remove_all(dir);
}

void BM_LoadStore(benchmark::State& state) {
  const auto dir = bench_dir();
  {
    const auto store = load_store(dir);
    *store->downloads.write() = make_list();
    persist_downloads(*store);
  }
  for (auto _ : state) {
    const auto store = load_store(dir);
    if (store->downloads.read()->size() != kRecords) state.SkipWithError("list did not load");
  }
  std::filesystem::remove_all(dir);
}

// The two halves without the disk, to see where the time goes.
void BM_SerialiseList(benchmark::State& state) {
  const auto list = make_list();
  for (auto _ : state) {
    std::string out;
    serialize_download_list(list, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ParseList(benchmark::State& state) {
  std::string text;
  serialize_download_list(make_list(), text);
  for (auto _ : state) {
    auto list = deserialize_download_list(text);
    benchmark::DoNotOptimize(list);
  }
}

// What a full save does under the list's read lock: bring its copy of the list up to date, a
// part of 2,000 records per hold, with a record changed since the save before and a write between
// every two parts (the hardest case: each part first finds where the last one stopped).
void BM_SnapshotUnderTheLock(benchmark::State& state) {
  DownloadList list = make_list(static_cast<std::size_t>(state.range(0)));
  ListSnapshot snapshot;
  snapshot.begin();
  while (snapshot.read_some(list, 0, list.size())) {
  }
  std::uint64_t n = 0;
  std::uint64_t writes = 0;
  for (auto _ : state) {
    ++n;
    list[n % list.size()].done = n;
    snapshot.begin();
    while (snapshot.read_some(list, ++writes, 2000)) {
    }
    benchmark::DoNotOptimize(snapshot.order.data());
  }
  state.counters["holds"] = static_cast<double>((list.size() + 1999) / 2000);
}

// A plain copy of the list, what a save that copied under the lock would hold it for.
void BM_CopyList(benchmark::State& state) {
  const DownloadList list = make_list(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    DownloadList copy = list;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_CopyList)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotUnderTheLock)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadStore)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SerialiseList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
