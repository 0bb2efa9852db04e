// Pausing and resuming everything is one change of the list and one write, however long the
// list: a thousand queued downloads in a list of ten thousand change in a moment. Timed, so it
// runs in the release build only.
#include <iostream>

#include "manager_fixture.h"

using namespace velloran;
using namespace velloran::testing;

namespace {

class BulkTest : public ManagerFixture {};

TEST_F(BulkTest, PauseAllAndResumeAllChangeTheListOnce) {
  start_manager();
  {
    auto list = manager->store->downloads.write();
    for (int i = 0; i < 10000; ++i) {
      Download d;
      d.id = "rec-" + std::to_string(i);
      d.url = "https://example.com/f/" + std::to_string(i);
      d.fileName = "file" + std::to_string(i) + ".bin";
      d.dir = downloads.string();
      d.status = i % 10 == 0 ? DownloadStatus::Queued : i % 10 == 1 ? DownloadStatus::Failed : DownloadStatus::Completed;
      d.queue = "scheduled";  // keeps the queued ones from starting
      if (d.status == DownloadStatus::Failed) d.error = "Connection closed early";
      list->push_back(std::move(d));
    }
  }
  persist_downloads(*manager->store);

  const auto count = [&](DownloadStatus status) {
    const auto list = manager->store->downloads.read();
    return std::count_if(list->begin(), list->end(), [&](const Download& d) { return d.status == status; });
  };
  const auto upserts = [&] {
    std::lock_guard lock(events_mutex);
    return std::count_if(events.begin(), events.end(), [](const Event& e) { return e.name == "download:upsert"; });
  };

  auto start = std::chrono::steady_clock::now();
  pause_all_downloads(*manager);
  auto took = std::chrono::steady_clock::now() - start;
  // Seconds per hundred when every pause saved the whole list; a small part of one now.
  EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration<double>(took).count() << " s";
  std::cout << "pause_all, 1,000 of 10,000 with the save: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(count(DownloadStatus::Paused), 1000);
  EXPECT_EQ(count(DownloadStatus::Failed), 1000);  // only queued and active ones are paused
  EXPECT_EQ(upserts(), 1000);
  const auto saved = downloads_json();  // on disk when the pause returns
  ASSERT_EQ(saved.size(), 10000u);
  EXPECT_EQ(saved[0]["status"], "paused");
  EXPECT_EQ(saved[1]["status"], "failed");

  start = std::chrono::steady_clock::now();
  resume_all_downloads(*manager);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(count(DownloadStatus::Queued), 2000);
  EXPECT_EQ(upserts(), 3000);
  EXPECT_EQ(running(), 0u);  // no schedule window is open
  const auto r = record("rec-1");
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(r->retries, 0);
}

}  // namespace
