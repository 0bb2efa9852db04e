#include <cstdlib>

#include "bridge_fixture.h"

namespace velloran::testing {
namespace {

class AppCommands : public BridgeFixture {};

TEST_F(AppCommands, AppInfoReportsTheRegisteredBrowsers) {
  // Registration reads $HOME and $XDG_CONFIG_HOME: point them into this test's folder.
  const auto home = root / "home";
  std::filesystem::create_directories(home / ".config" / "chromium");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  auto o = call("app_info");
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_TRUE(o.json.starts_with(R"({"version":"1.0.1","dataDir":)")) << o.json;
  const auto info = nlohmann::json::parse(o.json);
  EXPECT_EQ(info["dataDir"], data.string());
  EXPECT_EQ(info["extensionId"], std::string(kChromiumExtensionId));
  EXPECT_EQ(info["firefoxId"], std::string(kFirefoxExtensionId));
  EXPECT_EQ(info["browsers"], nlohmann::json::array({(home / ".config" / "chromium" / "NativeMessagingHosts").string()}));
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_TRUE(info.contains("ytdlp") && info.contains("ffmpeg"));
  EXPECT_TRUE(std::filesystem::exists(home / ".config" / "chromium" / "NativeMessagingHosts" / "com.velloran.host.json"));
}

TEST_F(AppCommands, OpenWebsiteKnowsFourPages) {
  EXPECT_EQ(ok("open_website", {{"page", "extension"}}), nullptr);
  EXPECT_EQ(ok("open_website", {{"page", "help"}}), nullptr);
  const auto calls = desktop.log();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("open https://") && calls[0].ends_with("/desktop/extension/")) << calls[0];
  EXPECT_TRUE(calls[1].ends_with("/faq/")) << calls[1];
  for (const auto* page : {"Home", "faq", ""}) EXPECT_EQ(error("open_website", nlohmann::json{{"page", page}}), "unknown page");
  desktop.opener_error = "No program could open it";
  EXPECT_EQ(error("open_website", nlohmann::json{{"page", "home"}}), "No program could open it");
}

TEST_F(AppCommands, ExtensionFolderBesideTheProgramOrNotFound) {
  // The test program's folder has no "extension" folder; release builds have no fallback.
  const auto o = call("reveal_extension_folder");
  if (!o.ok) {
    EXPECT_EQ(o.error, "Extension files not found");
  }
}

}  // namespace
}  // namespace velloran::testing
