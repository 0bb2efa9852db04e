// settings.json kept elsewhere through a symbolic link (a synced folder): the settings are saved
// into the linked file and the link stays; a link the save cannot follow is logged and told.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "settings/settings_reader.h"
#include "settings/settings_store.h"
#include "settings_folder.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// The synced folder lies beside the data folder.
class SettingsLink : public testing::SettingsFolder {
 protected:
  void SetUp() override {
    SettingsFolder::SetUp();
    fs::create_directories(sync);
  }

  fs::path sync = scratch / "Sync";
};

TEST_F(SettingsLink, SaveWritesTheLinkedFileAndTheNextStartReadsIt) {
  testing::write_file(sync / "velloran-settings.json", R"({"theme":"light"})");
  fs::create_symlink("../Sync/velloran-settings.json", data / "settings.json");
  auto store = load_store(data);
  ASSERT_EQ(store->settings.read()->theme, "light");

  store->settings.write()->theme = "dark";
  save_settings(*store);
  ASSERT_TRUE(fs::is_symlink(data / "settings.json"));
  EXPECT_EQ(fs::read_symlink(data / "settings.json"), "../Sync/velloran-settings.json");
  const auto saved = read_settings_text(testing::read_file(sync / "velloran-settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.value().theme, "dark");
  EXPECT_EQ(fs::status(sync / "velloran-settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_store(data)->settings.read()->theme, "dark");
}

// The link names a file in a folder that is not there (the synced folder is not mounted): the
// save writes nothing anywhere, says why in the log, and the settings in memory stay.
TEST_F(SettingsLink, LinkIntoAMissingFolderIsLoggedAndWritesNothing) {
  fs::create_symlink(scratch / "Unmounted" / "settings.json", data / "settings.json");
  auto store = load_store(data);
  store->settings.write()->theme = "dark";
  log::ScopedCapture capture;
  save_settings(*store);

  std::vector<std::string> errors;
  for (const auto& line : capture.lines())
    if (line.level >= spdlog::level::err) errors.push_back(line.text);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("saving settings.json failed: the link settings.json points to ")) << errors[0];
  EXPECT_TRUE(fs::is_symlink(data / "settings.json"));
  EXPECT_FALSE(fs::exists(scratch / "Unmounted"));
  EXPECT_FALSE(fs::exists(data / "settings.tmp"));
  EXPECT_EQ(store->settings.read()->theme, "dark");
}

}  // namespace
}  // namespace velloran
