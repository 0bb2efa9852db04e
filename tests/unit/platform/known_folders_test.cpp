#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scratch_dir.h"

namespace velloran::platform {
namespace {

using testing::ScratchDir;

// Points HOME and XDG_CONFIG_HOME at a scratch folder for one test.
class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(home / ".config");
  }
  void write_user_dirs(const std::string& content) { testing::write_file(home / ".config" / "user-dirs.dirs", content); }
  ScratchDir home;
};

TEST_F(KnownFolders, DownloadsFolderFromUserDirs) {
  const auto h = home.path();
  const std::pair<std::string, std::filesystem::path> cases[] = {
      {"", h / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", h / "Téléchargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/a b\"  \n", h / "a b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", h / "with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", h},
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", h / "second"},
      // Relative, unquoted or malformed values are not folders: the home's Downloads is used.
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", h / "Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/bare\n", h / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEx/dl\"\n", h / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", h / "Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", h / "Downloads"},
      {"XDG_DOWNLOAD_DIRECTORY=\"$HOME/other\"\n", h / "Downloads"},
  };
  for (const auto& [content, expected] : cases) {
    write_user_dirs(content);
    EXPECT_EQ(downloads_folder(), expected) << content;
  }
}

TEST_F(KnownFolders, ConfigHomeAndHomeFromTheEnvironment) {
  ScratchDir config;
  testing::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/from-config-home\"\n");
  write_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/from-dot-config\"\n");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  EXPECT_EQ(downloads_folder(), home / "from-config-home");
  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules ask.
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(downloads_folder(), home / "from-dot-config");

  // Without a usable HOME the account's home folder is used: never a relative path.
  for (const char* value : {"", "relative/home"}) {
    ::setenv("HOME", value, 1);
    EXPECT_TRUE(home_folder().is_absolute()) << value;
    EXPECT_TRUE(downloads_folder().is_absolute()) << value;
  }
  ::unsetenv("HOME");
  EXPECT_TRUE(downloads_folder().is_absolute());
}

TEST(PathToText, ReplacesWhatIsNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/Downloads", "/home/u/Downloads"},
      {"/home/ü/下载/🎵", "/home/ü/下载/🎵"},
      {"/bad\xFFname", "/bad\xEF\xBF\xBDname"},
      {"/cut\xE2\x82", "/cut\xEF\xBF\xBD"},          // a truncated sequence is one replacement
      {"/over\xC0\xAF", "/over\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong forms are refused byte by byte
      {"/sur\xED\xA0\x80", "/sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/big\xF4\x90\x80\x80", "/big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(path_to_text(raw), text) << raw;
}

}  // namespace
}  // namespace velloran::platform
