// The orderly shutdown against a real manager and list file: once only, no job starts after it
// began, the list saved and the exit asked for.
#include "app/shutdown.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "manager/operations.h"
#include "runtime/runtime.h"
#include "store/download_read.h"
#include "support/scratch_dir.h"

namespace velloran {
namespace {

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override { make(std::chrono::milliseconds(20)); }
  void make(std::chrono::milliseconds grace) {
    auto store = load_store(dir.path());
    store->settings.write()->downloadDir = (dir / "downloads").string();
    ManagerConfig config;
    config.dataDir = dir.path();
    config.store = store;
    config.runtime = &runtime;
    config.times.shutdown_grace = grace;
    manager = Manager::create(std::move(config));
  }
  void TearDown() override { runtime.stop(); }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  testing::ScratchDir dir;
  Runtime runtime;
  std::shared_ptr<Manager> manager;
  std::atomic<int> exits{0};
};

TEST_F(Shutdown, RunsOnceSavesTheListAndAsksToExit) {
  // A long save deadline: the manager's own shutdown must be what ends it here.
  app::OrderlyShutdown shutdown([this] { ++exits; }, {}, {std::chrono::seconds(30), std::chrono::hours(1)});
  EXPECT_FALSE(shutdown.begun());
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { shutdown.begin(manager); });
  for (auto& t : closers) t.join();
  EXPECT_TRUE(shutdown.begun());
  ASSERT_TRUE(wait_for([&] { return exits.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "downloads.json"));
}

TEST_F(Shutdown, NoJobStartsOnceItHasBegun) {
  app::OrderlyShutdown shutdown([this] { ++exits; }, {}, {std::chrono::seconds(30), std::chrono::hours(1)});
  shutdown.begin(manager);
  AddRequest request;
  request.url = "http://127.0.0.1:9/file.zip";
  const auto added = add_request(*manager, request);
  ASSERT_TRUE(added.download) << added.error;
  start_queued(*manager);
  {
    std::lock_guard lock(manager->jobs_mutex);
    EXPECT_TRUE(manager->jobs.empty());
  }
  EXPECT_EQ(find_download(*manager->store, added.download->id)->status, DownloadStatus::Queued);
}

TEST_F(Shutdown, SavesAndExitsByTheDeadlineWhenStoppingHangs) {
  // A manager whose stop never gets past its grace wait stands for any hang in the stop.
  make(std::chrono::hours(1));
  std::filesystem::remove(dir / "downloads.json");
  app::OrderlyShutdown shutdown([this] { ++exits; }, {}, {std::chrono::milliseconds(300), std::chrono::hours(1)});
  const auto began = std::chrono::steady_clock::now();
  shutdown.begin(manager);
  ASSERT_TRUE(wait_for([&] { return exits.load() > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "downloads.json"));
}

}  // namespace
}  // namespace velloran
