// Passwords on their way into and out of settings.json: protected on writing, opened on
// reading, never in the clear in the file or the log.
#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/secret_store.h"
#include "settings/settings_reader.h"
#include "settings/settings_writer.h"
#include "support/scratch_dir.h"

namespace velloran {
namespace {

using platform::KeyPolicy;
using platform::SecretStore;
using testing::ScratchDir;

// The secrets contain the fragments that expect_no_clear_password() searches for, so a new one
// must keep "proxy-secret" or "login-secret" in it to be noticed. The middle login has an empty
// password on purpose.
Settings with_passwords() {
  Settings s = default_settings();
  s.proxyUser = "me";
  s.proxyPass = "proxy-secret";
  s.siteLogins = {{"a.example", "ann", "login-secret-1"}, {"b.example", "bob", ""}, {"c.example", "cy", "login-secret-3"}};
  return s;
}

// The record is taken by value because protect_passwords() replaces the passwords in place; the
// caller's copy stays clear for later comparison.
std::string file_text(Settings s, SecretStore& secrets,
                      const std::function<std::optional<Settings>()>& current = nullptr) {
  protect_passwords(s, secrets, current);
  return settings_file_text(s);
}

// Searching for fragments covers the numbered and "-changed" variants without listing them.
void expect_no_clear_password(const std::string& text) {
  for (const char* secret : {"proxy-secret", "login-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "clear password in: " << text;
  }
}

// The same store writes and reads, so the full round trip must give back the original record,
// passwords included.
TEST(SettingsPasswords, ProtectedInTheFileAndClearAfterReading) {
  ScratchDir dir;
  SecretStore secrets(dir.path(), KeyPolicy::key_file_only);
  const Settings original = with_passwords();
  const std::string text = file_text(original, secrets);
  expect_no_clear_password(text);
  // The blank after the colon belongs to the layout of settings_file_text().
  EXPECT_NE(text.find("\"proxyPass\": \"vlp1:file:"), std::string::npos);
  EXPECT_NE(text.find("\"password\": \"\""), std::string::npos) << "an empty password stays empty";

  auto back = deserialize_settings(text, secrets);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back.value(), original);
}

// The default record has an empty proxy password and no logins, so there is nothing to protect and
// the key file must not appear as a side effect.
TEST(SettingsPasswords, NoKeyIsMadeWithoutAPassword) {
  ScratchDir dir;
  SecretStore secrets(dir.path(), KeyPolicy::key_file_only);
  (void)file_text(default_settings(), secrets);
  EXPECT_FALSE(std::filesystem::exists(dir / "passwords.key"));
}

// A value without the protected form is taken as it stands on reading; the next write then
// protects it, and reading that file gives the same record again.
TEST(SettingsPasswords, ClearTextFromAnOlderFileIsReadThenProtected) {
  ScratchDir dir;
  SecretStore secrets(dir.path(), KeyPolicy::key_file_only);
  const std::string old_file =
      R"({"proxyPass":"proxy-secret","siteLogins":[{"site":"a.example","user":"ann","password":"login-secret-1"}]})";
  auto read = deserialize_settings(old_file, secrets);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read.value().proxyPass, "proxy-secret");
  EXPECT_EQ(read.value().siteLogins.at(0).password, "login-secret-1");

  const std::string rewritten = file_text(read.value(), secrets);
  expect_no_clear_password(rewritten);
  auto again = deserialize_settings(rewritten, secrets);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), read.value());
}

// Each store has its own directory and so its own key, which makes text written by one unreadable
// to the other.
TEST(SettingsPasswords, UnreadablePasswordIsBlankedAndTheRestLoads) {
  ScratchDir mine;
  ScratchDir theirs;
  SecretStore my_secrets(mine.path(), KeyPolicy::key_file_only);
  SecretStore their_secrets(theirs.path(), KeyPolicy::key_file_only);
  Settings s = with_passwords();
  s.theme = "dark";
  const std::string foreign = file_text(s, their_secrets);

  // Capturing starts only after the foreign file is built, so the lines counted below come from
  // reading alone.
  log::ScopedCapture capture;
  auto read = deserialize_settings(foreign, my_secrets);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read.value().theme, "dark");
  EXPECT_EQ(read.value().proxyUser, "me");
  EXPECT_EQ(read.value().proxyPass, "");
  EXPECT_EQ(read.value().siteLogins.at(0).password, "");
  EXPECT_EQ(read.value().siteLogins.at(0).site, "a.example");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3U);  // the proxy and two logins; the empty password needs no key
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_NE(lines[0].text.find("the proxy password in settings.json cannot be read"), std::string::npos)
      << lines[0].text;
  EXPECT_NE(lines[1].text.find("login for a.example"), std::string::npos) << lines[1].text;
  // The warnings may name the site but must not carry a password.
  for (const auto& line : lines) expect_no_clear_password(line.text);
}

// The previous record stands for the file on disk: its passwords are protected with a working
// store, except for one that is put back in the clear. The broken store then has to fall back on
// it.
TEST(SettingsPasswords, FailedProtectionKeepsThePreviousProtectedValue) {
  ScratchDir good_dir;
  SecretStore good(good_dir.path(), KeyPolicy::key_file_only);
  Settings before = with_passwords();
  before.siteLogins.push_back({"d.example", "dee", "clear-in-old-file"});
  Settings previous_file = before;
  protect_passwords(previous_file, good, nullptr);
  previous_file.siteLogins.back().password = "clear-in-old-file";  // as an older file held it

  ScratchDir broken_dir;
  // A key file with unusable content makes protection fail for every password that is not empty.
  testing::write_file(broken_dir / "passwords.key", "not a key");
  SecretStore broken(broken_dir.path(), KeyPolicy::key_file_only);

  Settings now = before;
  now.proxyPass = "proxy-secret-changed";
  now.siteLogins[0].password = "login-secret-1-changed";
  // The previous value is looked up by site and user together, so this login no longer finds its
  // old password although the site is unchanged.
  now.siteLogins[2].user = "someone-else";
  now.siteLogins.push_back({"e.example", "new", "login-secret-new"});

  int asked = 0;
  log::ScopedCapture capture;
  Settings copy = now;
  protect_passwords(copy, broken, [&] {
    ++asked;
    return std::optional<Settings>(previous_file);
  });
  // Five passwords need the fallback, yet the current settings are asked for just once.
  EXPECT_EQ(asked, 1);
  // The old protected value is kept, not the new password, which could not be protected.
  EXPECT_EQ(copy.proxyPass, previous_file.proxyPass);
  EXPECT_EQ(copy.siteLogins[0].password, previous_file.siteLogins[0].password);
  EXPECT_EQ(copy.siteLogins[1].password, "");
  EXPECT_EQ(copy.siteLogins[2].password, "") << "no previous login with this site and user";
  EXPECT_EQ(copy.siteLogins[3].password, "") << "a clear value of the old file is not written again";
  EXPECT_EQ(copy.siteLogins[4].password, "");
  const std::string text = settings_file_text(copy);
  expect_no_clear_password(text);
  EXPECT_EQ(text.find("clear-in-old-file"), std::string::npos);

  auto lines = capture.lines();
  // One line for the proxy and one for each of the four logins with a password; the empty one of
  // b.example causes none. They come in that order, so the last line belongs to e.example.
  ASSERT_EQ(lines.size(), 5U);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, spdlog::level::err);
    expect_no_clear_password(line.text);
  }
  EXPECT_NE(lines[0].text.find("keeps its previous protected value"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[4].text.find("keeps it empty"), std::string::npos) << lines[4].text;

  // Without a readable current file every such password is written empty.
  Settings alone = now;
  protect_passwords(alone, broken, [] { return std::optional<Settings>(); });
  EXPECT_EQ(alone.proxyPass, "");
  for (const auto& login : alone.siteLogins) EXPECT_EQ(login.password, "");
}

}  // namespace
}  // namespace velloran
