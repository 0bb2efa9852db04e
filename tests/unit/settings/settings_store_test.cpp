// Saving the Store's settings to settings.json: protected passwords in the file and its backup,
// failures only in the log, and overlapping saves that never leave an older record behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "platform/secret_store.h"
#include "settings/settings_reader.h"
#include "settings/settings_store.h"
#include "settings/settings_writer.h"
#include "support/scratch_dir.h"
#include "unit/store/faulty_ops.h"

namespace velloran {
namespace {

using testing::ScratchDir;

// The data folder is the user's own (XDG_DATA_HOME points into the scratch folder), and no
// keyring is reachable, so the key file of that folder holds the password key.
class SettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", scratch.path().c_str(), 1);
    ::setenv("HOME", scratch.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    std::filesystem::create_directories(data);
  }

  void set(const std::function<void(Settings&)>& change) {
    auto settings = store->settings.write();
    change(*settings);
  }
  [[nodiscard]] Settings current() { return *store->settings.read(); }
  [[nodiscard]] std::string file(std::string_view name) { return testing::read_file(data / name); }

  ScratchDir scratch;
  std::filesystem::path data = scratch / "Velloran";
  std::shared_ptr<Store> store;
};

void expect_no_clear_password(const std::string& text) {
  for (const char* secret : {"proxy-secret", "login-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "clear password in: " << text;
  }
}

TEST_F(SettingsSave, ClearPasswordsOfAnOlderFileAreWrittenProtected) {
  testing::write_file(data / "settings.json",
                      R"({"theme":"dark","proxyPass":"proxy-secret",)"
                      R"("siteLogins":[{"site":"a.example","user":"ann","password":"login-secret-1"}]})");
  store = load_store(data);
  EXPECT_EQ(current().proxyPass, "proxy-secret");
  EXPECT_EQ(current().siteLogins.at(0).password, "login-secret-1");

  log::ScopedCapture capture;
  save_settings(*store);
  // The old file's copy in settings.bak has its passwords protected as well.
  expect_no_clear_password(file("settings.bak"));
  auto old_copy = deserialize_settings(file("settings.bak"), platform::secret_store_for(data));
  ASSERT_TRUE(old_copy) << old_copy.error().to_string();
  EXPECT_EQ(old_copy.value().theme, "dark");
  EXPECT_EQ(old_copy.value().proxyPass, "proxy-secret");
  EXPECT_FALSE(std::filesystem::exists(data / "settings.tmp"));

  set([](Settings& s) { s.siteLogins.push_back({"b.example", "bob", "login-secret-2"}); });
  save_settings(*store);

  const std::string json = file("settings.json");
  const std::string bak = file("settings.bak");
  expect_no_clear_password(json);
  expect_no_clear_password(bak);
  EXPECT_NE(json.find("\"proxyPass\": \"vlp1:"), std::string::npos);
  for (const auto& line : capture.lines()) expect_no_clear_password(line.text);

  struct stat info {};
  ASSERT_EQ(::stat((data / "settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // A new start reads the clear passwords back.
  auto reloaded = load_store(data);
  EXPECT_EQ(*reloaded->settings.read(), current());
}

TEST_F(SettingsSave, FileFormOfTheCurrentRecord) {
  store = load_store(data);
  set([](Settings& s) { s.showCompletePopup = false; });
  save_settings(*store);
  const std::string json = file("settings.json");
  EXPECT_EQ(json, settings_file_text(current()));
  EXPECT_FALSE(std::filesystem::exists(data / "passwords.key")) << "no password, no key";
  auto back = read_settings_text(json);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back.value().showCompletePopup);
}

TEST_F(SettingsSave, FailedSaveIsLoggedWithoutPasswordsAndKeepsMemory) {
  store = load_store(data);
  set([](Settings& s) {
    s.proxyPass = "proxy-secret";
    s.theme = "dark";
  });
  test::FaultyOps ops;
  ops.fail = test::FaultyOps::Step::Rename;
  log::ScopedCapture capture;
  save_settings(*store, ops);

  std::vector<log::CaptureSink::Line> errors;
  for (auto& line : capture.lines()) {
    if (line.level >= spdlog::level::err) errors.push_back(line);
    expect_no_clear_password(line.text);
  }
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(errors[0].text.starts_with("saving settings.json failed: ")) << errors[0].text;
  EXPECT_EQ(errors[0].target, "velloran_lib::store");
  EXPECT_EQ(current().theme, "dark");
  EXPECT_EQ(current().proxyPass, "proxy-secret");
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
  // The temporary file that the failed rename left holds the protected form only.
  expect_no_clear_password(file("settings.tmp"));
}

TEST_F(SettingsSave, UnprotectablePasswordKeepsTheFilesProtectedValue) {
  // A file written by this account earlier; then the key file is damaged, so the stored
  // password cannot be opened, and a newly typed one cannot be protected.
  std::string earlier_proxy;
  {
    platform::SecretStore earlier(data, platform::KeyPolicy::key_file_only);
    Settings s = default_settings();
    s.proxyPass = "proxy-secret-old";
    protect_passwords(s, earlier, nullptr);
    earlier_proxy = s.proxyPass;
    testing::write_file(data / "settings.json", settings_file_text(s));
  }
  testing::write_file(data / "passwords.key", "damaged");

  log::ScopedCapture capture;
  store = load_store(data);
  EXPECT_EQ(current().proxyPass, "") << "unreadable password is blanked";
  set([](Settings& s) {
    s.proxyPass = "proxy-secret-new";
    s.theme = "dark";
  });
  save_settings(*store);

  auto back = read_settings_text(file("settings.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().proxyPass, earlier_proxy);
  EXPECT_EQ(back.value().theme, "dark") << "the rest of the settings are saved";
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find("proxy-secret"), std::string::npos) << line.text;
  }
}

TEST_F(SettingsSave, OverlappingSavesEndWithTheLatestRecord) {
  store = load_store(data);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        set([&](Settings& s) { s.theme = "theme-" + std::to_string(t) + "-" + std::to_string(i); });
        save_settings(*store);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto back = read_settings_text(file("settings.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().theme, current().theme);
}

}  // namespace
}  // namespace velloran
