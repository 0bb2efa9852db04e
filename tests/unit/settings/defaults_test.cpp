/*
 * Pins the default settings record through its exact serialized text, the built-in lists behind
 * it, and the text rules for site logins and white space. The fixture points HOME at a scratch
 * directory before a test body runs, because default_settings() works out the download folder from
 * the environment and the user's directory file. The expected paths are built from that same
 * directory. The login and white space tests need no such setup and run as plain tables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "settings/settings.h"
#include "settings/settings_writer.h"
#include "support/scratch_dir.h"

namespace velloran {
namespace {

using testing::ScratchDir;

class Defaults : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME unset, the directory file is looked for under HOME/.config. A value
  // inherited from the calling shell would send the lookup elsewhere.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ScratchDir home;
};

// One exact string fixes key order, spacing and number form together, for instance the ratio
// written as 0.0 and not 0. A new key or a changed default has to be entered here too.
TEST_F(Defaults, EveryKeyHasItsDefault) {
  const std::string expected =
      R"({"downloadDir":")" + (home / "Downloads" / "Velloran").string() +
      R"(","sortIntoCategories":true,"maxParallel":3,"connectionsPerDownload":8,"speedLimitKbps":0,)"
      R"("clipboardWatch":true,"startOnLogin":true,"minimizeToTray":true,"theme":"light","notifyOnComplete":true,)"
      R"("autoRetry":5,"captureExtensions":")" + std::string(default_capture_extensions) +
      R"(","excludedSites":")" + std::string(default_excluded_sites) +
      R"(","seedAfterDownload":false,"torrentListenPort":0,)"
      R"("schedule":{"enabled":false,"startMinute":120,"stopMinute":420,"days":[],"whenDone":"none"},)"
      R"("userAgent":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",)"
      R"("onboardingDone":false,"proxy":"","showAddPopup":true,"showCompletePopup":true,"loginSetupDone":false,)"
      R"("onDuplicate":"copy","soundOnComplete":false,"soundOnFailed":false,"torrentUploadLimitKbps":0,)"
      R"("torrentSeedRatio":0.0,"torrentPeerLimit":0,"torrentDht":true,"torrentUpnp":true,"torrentExtraTrackers":true,)"
      R"("categoryDirs":{},"virusScan":false,"keepServerDate":false,"showVideoButton":true,"captureAllTypes":true,)"
      R"("proxyMode":"","proxyUser":"","proxyPass":"","proxyBypass":"localhost 127.0.0.1","serverLimits":{},)"
      R"("quotaEnabled":false,"quotaMb":2048,"quotaHours":5,"siteLogins":[]})";
  EXPECT_EQ(serialize_settings(default_settings()), expected);
}

TEST_F(Defaults, CaptureListHasItsEntries) {
  std::string_view list = default_capture_extensions;
  EXPECT_EQ(list.size(), 1104U);
  // Braces are needed: with parentheses this line would declare a function.
  std::istringstream words{std::string(list)};
  std::vector<std::string> entries;
  for (std::string w; words >> w;) entries.push_back(w);
  EXPECT_EQ(entries.size(), 249U);
  EXPECT_EQ(entries.front(), "7Z");
  EXPECT_EQ(entries.back(), "TORRENT");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "R0*"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "R1*"), 1);
  // Splitting with >> swallows runs of blanks, so a doubled separator would not change the entry
  // count and needs its own check.
  EXPECT_EQ(list.find("  "), std::string_view::npos);
  EXPECT_EQ(default_user_agent.size(), 111U);
  EXPECT_EQ(std::count(default_excluded_sites.begin(), default_excluded_sites.end(), ' '), 1);
}

// The directory file changes between calls within one process, so a cached folder would fail the
// second and third expectations.
TEST_F(Defaults, DownloadFolderIsAskedForAtEachCall) {
  EXPECT_EQ(default_settings().downloadDir, (home / "Downloads" / "Velloran").string());
  std::filesystem::create_directories(home / ".config");
  // The $HOME inside the value has to be expanded for the next expectation to hold.
  testing::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(default_settings().downloadDir, (home / "Téléchargements" / "Velloran").string());
  testing::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/\"\n");
  // The root folder must join without a doubled slash.
  EXPECT_EQ(default_settings().downloadDir, "/Velloran");
  // A folder name that is not UTF-8 still gives valid text.
  testing::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/data/dl\xFF\"\n");
  // The lone byte FF becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(default_settings().downloadDir, "/data/dl\xEF\xBF\xBD/Velloran");
}

// A site needs something other than white space, Unicode blanks included. A line feed or carriage
// return in site or user is refused even at the end, where stripping would have removed it, while
// the separator U+2029 passes.
TEST(SiteLoginCheck, KeepsOnlyUsableLogins) {
  const std::pair<SiteLogin, bool> cases[] = {
      {{"a.example", "me", "pw"}, true},
      {{"a.example", "", ""}, true},
      {{"a.example", "me", "line\nbreak"}, true},  // the password is not looked at
      {{"", "me", "pw"}, false},
      {{" \t\u3000\u00a0", "me", "pw"}, false},
      {{"a.example\n", "me", "pw"}, false},
      {{"a.example\r", "me", "pw"}, false},
      {{"a.example", "me\r", "pw"}, false},
      {{"a.example", "m\ne", "pw"}, false},
      {{"\u2003a.example\u2029", "me", "pw"}, true},
  };
  for (const auto& [login, valid] : cases) EXPECT_EQ(is_valid_site_login(login), valid) << login.site << "|" << login.user;
}

TEST(StripWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // The last row guards against stripping byte by byte: U+00E0 is C3 A0 in UTF-8, and its second
  // byte alone has the value of a no-break space.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r a \x0D", "a"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"é ", "é"},
      {" \u00e0", "\u00e0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_white_space(in), out) << in;
}

}  // namespace
}  // namespace velloran
