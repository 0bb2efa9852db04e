#include "app/startup_notices.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "store/store.h"

namespace velloran::app {
namespace {

// A data file that exists but cannot be read (here a folder in its place, as with EACCES or
// EIO) is named in one notice each; readable or missing files give none.
TEST(UnreadableFileNotices, OneNoticeNamingEachUnreadableFile) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" /
                   ("startup-notices-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "downloads.json");
  std::filesystem::create_directories(dir / "settings.json");

  auto store = load_store(dir);
  auto notices = unreadable_file_notices(dir, store->downloadsFileUnreadable, store->settingsFileUnreadable);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].title, "Velloran cannot read downloads.json");
  EXPECT_NE(notices[0].body.find((dir / "downloads.json").string()), std::string::npos) << notices[0].body;
  EXPECT_NE(notices[0].body.find("will not be saved"), std::string::npos) << notices[0].body;
  EXPECT_EQ(notices[1].title, "Velloran cannot read settings.json");
  EXPECT_NE(notices[1].body.find((dir / "settings.json").string()), std::string::npos) << notices[1].body;

  std::filesystem::remove_all(dir / "settings.json");
  store = load_store(dir);
  notices = unreadable_file_notices(dir, store->downloadsFileUnreadable, store->settingsFileUnreadable);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Velloran cannot read downloads.json");

  std::filesystem::remove_all(dir);
  store = load_store(dir);
  EXPECT_TRUE(unreadable_file_notices(dir, store->downloadsFileUnreadable, store->settingsFileUnreadable).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velloran::app
