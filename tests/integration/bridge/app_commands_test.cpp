/*
 * Runs the commands for app information, website pages and the extension folder through the bridge
 * fixture, and calls the folder lookup directly for layouts that a single build cannot show.
 * Requests to open something are read back from the desktop log as "open" followed by the target,
 * and setting opener_error makes later ones fail. The log keeps growing within a test, so the
 * counts checked include earlier calls, failed ones too.
 */
#include <cstdlib>
#include <fstream>
#include <optional>

#include "bridge_fixture.h"
#include "commands/extension_folder.h"

namespace velloran::testing {
namespace {

class AppCommands : public BridgeFixture {};

TEST_F(AppCommands, AppInfoReportsTheRegisteredBrowsers) {
  // Registration reads $HOME and $XDG_CONFIG_HOME: point them into this test's folder, where no
  // browser has run yet.
  const auto home = root / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  auto o = call("app_info");
  ASSERT_TRUE(o.ok) << o.error;
  // Checked on the raw text because parsing loses the order of the keys: the version must come
  // first and dataDir second.
  EXPECT_TRUE(o.json.starts_with(R"({"version":"1.0.1","dataDir":)")) << o.json;
  const auto info = nlohmann::json::parse(o.json);
  EXPECT_EQ(info["dataDir"], data.string());
  EXPECT_EQ(info["extensionId"], std::string(kChromiumExtensionId));
  EXPECT_EQ(info["firefoxId"], std::string(kFirefoxExtensionId));
  // Array comparison depends on order, so this fixes the sequence of the folders as well as their
  // paths. They are listed although no browser has created a profile here.
  EXPECT_EQ(info["browsers"], nlohmann::json::array({(home / ".config" / "google-chrome" / "NativeMessagingHosts").string(),
                                                     (home / ".config" / "microsoft-edge" / "NativeMessagingHosts").string(),
                                                     (home / ".config" / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts").string(),
                                                     (home / ".config" / "chromium" / "NativeMessagingHosts").string(),
                                                     (home / ".mozilla" / "native-messaging-hosts").string()}));
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_TRUE(info.contains("ytdlp") && info.contains("ffmpeg"));
  EXPECT_TRUE(std::filesystem::exists(home / ".config" / "chromium" / "NativeMessagingHosts" / "com.velloran.host.json"));
  EXPECT_TRUE(std::filesystem::exists(home / ".mozilla" / "native-messaging-hosts" / "com.velloran.host.json"));
}

TEST_F(AppCommands, OpenWebsiteKnowsFourPages) {
  EXPECT_EQ(ok("open_website", {{"page", "extension"}}), nullptr);
  EXPECT_EQ(ok("open_website", {{"page", "help"}}), nullptr);
  const auto calls = desktop.log();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("open https://") && calls[0].ends_with("/desktop/extension/")) << calls[0];
  EXPECT_TRUE(calls[1].ends_with("/faq/")) << calls[1];
  // Page names match exactly: "Home" fails on its capital, and "faq" is part of the address that
  // "help" opens, not a page name.
  for (const auto* page : {"Home", "faq", ""}) EXPECT_EQ(error("open_website", nlohmann::json{{"page", page}}), "unknown page");
  // For a website the opener's sentence comes back unchanged, whereas reveal_extension_folder puts
  // the path in front of it.
  desktop.opener_error = "No program could open it";
  EXPECT_EQ(error("open_website", nlohmann::json{{"page", "home"}}), "No program could open it");
}

// The installed layout (<prefix>/bin and <prefix>/share/velloran/extension) and the build tree's,
// laid out in this test's folder.
TEST_F(AppCommands, ExtensionFolderInstalledOrInTheBuildTree) {
  namespace fs = std::filesystem;
  const auto prefix = root / "usr";
  const auto dev = root / "source" / "src";
  const auto installed = prefix / "share" / "velloran" / "extension";
  const auto built = root / "source" / "extension" / "dist";
  // Powers of two, so that layouts combine with | and are tested with &: Installed | Built is 5,
  // and a failure message showing 6 means InstalledFile | Built.
  enum Layout { None = 0, Installed = 1, InstalledFile = 2, Built = 4, InstalledLink = 8 };
  const struct {
    int layout;
    bool program_known;
    std::optional<fs::path> found;
  } cases[] = {
      {Installed | Built, true, installed},
      {Installed, true, installed},
      {InstalledLink, true, installed},
      {Built, true, built},
      {InstalledFile | Built, true, built},  // a file named "extension" is not the folder
      {Installed | Built, false, built},     // program path unknown: only the build tree
      {InstalledFile, true, std::nullopt},
      {None, true, std::nullopt},
  };
  // Both trees are removed before each case, or a folder left by an earlier one would be found in
  // a later one.
  for (const auto& c : cases) {
    fs::remove_all(root / "usr");
    fs::remove_all(root / "source");
    fs::create_directories(prefix / "bin");
    fs::create_directories(dev);
    // Only the parent is created, which leaves the name "extension" free to become a folder, a
    // file, a link or nothing.
    fs::create_directories(installed.parent_path());
    if (c.layout & Installed) fs::create_directories(installed / "chrome");
    if (c.layout & InstalledFile) std::ofstream(installed) << "x";
    if (c.layout & Built) fs::create_directories(built / "chrome");
    // The link leads to an empty folder, so a linked folder counts even without "chrome" inside,
    // and the expected result is the path of the link, not its target.
    if (c.layout & InstalledLink) {
      fs::create_directories(root / "elsewhere");
      fs::create_directory_symlink(root / "elsewhere", installed);
    }
    const auto program_dir = c.program_known ? std::optional<fs::path>(prefix / "bin") : std::nullopt;
    EXPECT_EQ(commands::first_extension_folder(commands::extension_folder_candidates(program_dir, dev)), c.found)
        << "layout " << c.layout << (c.program_known ? "" : ", program unknown");
  }
}

// This build (whatever its type) finds the extension built in its source tree.
// When no file manager opens it, the sentence names the folder, which `extension_folder` gives
// the page to show and copy.
TEST_F(AppCommands, RevealExtensionFolderOpensTheBuiltExtension) {
  const auto built = std::filesystem::path(VELLORAN_SOURCE_DIR) / "extension" / "dist";
  ASSERT_TRUE(std::filesystem::is_directory(built / "chrome")) << "build the extension first (scripts/build)";
  // Normalised as text only, without touching the disk, because the command's answer and the log
  // entry are compared with it as strings.
  const auto path = built.lexically_normal().string();
  const auto o = call("reveal_extension_folder");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(nlohmann::json::parse(o.json), path);
  const auto calls = desktop.log();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "open " + path);
  desktop.opener_error = "No application is registered as handling this file";
  EXPECT_EQ(error("reveal_extension_folder"), "Could not open " + path + ": No application is registered as handling this file");
  EXPECT_EQ(ok("extension_folder"), path);
  // The two entries are the successful reveal and the refused one.
  EXPECT_EQ(desktop.log().size(), 2u) << "extension_folder opens nothing";
}

}  // namespace
}  // namespace velloran::testing
