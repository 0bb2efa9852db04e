// Downloads that a run left waiting for their retry are started at their time by the next run,
// whatever their kind, with nothing else happening in between.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "manager_fixture.h"
#include "store/download_id.h"

namespace velloran::testing {
namespace {

using namespace std::chrono_literals;

class RetryWakeup : public ManagerFixture {};

// As a list saved by a run that ended during the retry delays: one download of each kind,
// queued with its retry time ahead. The start's own pass leaves them waiting; each starts once
// its time has come, and not before.
TEST_F(RetryWakeup, EveryKindLeftWaitingStartsAtItsTime) {
  serve("/a.bin", 50000);
  const auto due = test_clocks.clocks().wall_ms() + 2500;
  const struct {
    const char* name;
    std::string id;
    DownloadKind kind;
    std::string url;
  } cases[] = {
      {"http", new_download_id(), DownloadKind::Http, server.url("/a.bin")},
      {"video", new_download_id(), DownloadKind::Media, server.url("/watch?v=1")},
      {"torrent", new_download_id(), DownloadKind::Torrent,
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
  };
  {
    auto store = load_store(data);
    {
      auto list = store->downloads.write();
      for (const auto& c : cases) {
        Download d;
        d.id = c.id;
        d.kind = c.kind;
        d.url = c.url;
        d.fileName = std::string(c.name) + ".bin";
        d.dir = downloads.string();
        d.status = DownloadStatus::Queued;
        d.retries = 1;
        d.error = "Retrying in 5s: Connection refused";
        d.priority = due;
        list->push_back(std::move(d));
      }
    }
    persist_downloads(*store);
  }
  // When each was started, by the wall clock the queue reads.
  std::mutex started_mutex;
  std::map<std::string, std::int64_t> started_at;
  on_emit = [&](std::string_view name, const nlohmann::json& p) {
    if (name != "download:upsert" || !p.is_object() || p.value("status", "") != "downloading") return;
    std::lock_guard lock(started_mutex);
    started_at.try_emplace(p.value("id", ""), test_clocks.clocks().wall_ms());
  };
  start_manager([](Settings& s) { s.maxParallel = 3; });
  start_queued(*manager);
  for (const auto& c : cases) EXPECT_EQ(record(c.id)->status, DownloadStatus::Queued) << c.name;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start sets downloading (before any outcome of the transfer), announced with an upsert.
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(started_mutex);
      return started_at.contains(c.id);
    }, 20s)) << "left waiting";
    std::lock_guard lock(started_mutex);
    // Within the second the queue allows ahead of a record's time, never earlier.
    EXPECT_GE(started_at[c.id], due - 1000);
  }
  for (const auto& c : cases) pause_download(*manager, c.id);
  EXPECT_TRUE(wait_no_jobs());
}

}  // namespace
}  // namespace velloran::testing
