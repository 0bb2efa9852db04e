// Adding many links costs the same per link however long the list is: ten thousand adds onto a
// list of ten thousand finish in a small part of the minutes that a walk through the list per
// add took. Timed, so it runs in the release build only.
#include "manager_fixture.h"

using namespace velloran;
using namespace velloran::testing;

namespace {

class AddScaleTest : public ManagerFixture {
 protected:
  // Every add is on disk before it returns, one sync of the list's journal each: a constant per
  // add that a busy disk stretches tenfold. The folders lie in memory where the machine has it, so
  // the time measures what grows with the list.
  void SetUp() override {
    ManagerFixture::SetUp();
    const std::filesystem::path memory = "/dev/shm";
    if (!std::filesystem::is_directory(memory)) return;
    std::filesystem::remove_all(root);
    root = memory / root.filename();
    std::filesystem::remove_all(root);
    data = root / "data";
    downloads = root / "downloads";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(downloads);
  }
};

TEST_F(AddScaleTest, TenThousandAddsOntoTenThousandRecords) {
  start_manager([](Settings& s) { s.onDuplicate = "skip"; });
  {
    auto list = manager->store->downloads.write();
    for (int i = 0; i < 10000; ++i) {
      Download d;
      d.id = "old-" + std::to_string(i);
      d.url = "https://example.com/old/" + std::to_string(i);
      d.fileName = "file" + std::to_string(i) + ".bin";
      d.dir = downloads.string();
      d.status = i % 2 ? DownloadStatus::Paused : DownloadStatus::Queued;
      d.queue = "scheduled";  // keeps the queued ones from starting
      list->push_back(std::move(d));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    AddRequest req;
    // Half share one name, so numbered names are needed too.
    req.url = i % 2 ? "https://example.com/get?n=" + std::to_string(i)
                    : "https://example.com/new/file" + std::to_string(i) + ".bin";
    req.startPaused = true;
    ASSERT_TRUE(add_request(*manager, std::move(req)).download);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // About a second here; a walk through the list per add took minutes.
  EXPECT_LT(took, std::chrono::seconds(20)) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(manager->store->downloads.read()->size(), 20000u);
  EXPECT_EQ(manager->store->downloads.read()->front().fileName, "get (5000)");
}

}  // namespace
