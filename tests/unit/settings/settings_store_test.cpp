// Saving the Store's settings to settings.json: protected passwords in the file and its backup,
// failures only in the log, and overlapping saves that never leave an older record behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "log/log.h"
#include "platform/secret_store.h"
#include "settings/settings_reader.h"
#include "settings/settings_store.h"
#include "settings/settings_writer.h"
#include "support/fake_keyring.h"
#include "settings_folder.h"
#include "support/scratch_dir.h"
#include "unit/store/faulty_ops.h"

namespace velloran {
namespace {

using testing::ScratchDir;

class SettingsSave : public testing::SettingsFolder {
 protected:
  void set(const std::function<void(Settings&)>& change) {
    auto settings = store->settings.write();
    change(*settings);
  }
  [[nodiscard]] Settings current() { return *store->settings.read(); }
  [[nodiscard]] std::string file(std::string_view name) { return testing::read_file(data / name); }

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

// The data folder's passwords go through a keyring of the test's own, which answers when told.
class KeyringSave : public SettingsSave {
 protected:
  void SetUp() override {
    SettingsSave::SetUp();
    platform::set_secret_store_for(
        data, std::make_unique<platform::SecretStore>(data, platform::KeyPolicy::keyring_then_file, keyring));
  }

  // Waits for what the keyring's thread does once it answered.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<testing::FakeKeyring> keyring = std::make_shared<testing::FakeKeyring>();
};

// A keyring that asks its user first holds no save up. Meanwhile the passwords stay in memory and
// out of both files; once the keyring answered they are written protected with its key, or with the
// key file when its prompt was dismissed, and read back as they were.
TEST_F(KeyringSave, PasswordsOfASaveWaitForTheKeyring) {
  struct Case {
    const char* name;
    bool refuse;
    const char* tag;
  } cases[] = {{"the keyring answers", false, "vlp1:keyring:"}, {"the prompt is dismissed", true, "vlp1:file:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    keyring = std::make_shared<testing::FakeKeyring>();
    SetUp();
    // An older version's file, with its passwords in the clear.
    testing::write_file(data / "settings.json",
                        R"({"theme":"dark","proxyPass":"proxy-secret",)"
                        R"("siteLogins":[{"site":"a.example","user":"ann","password":"login-secret-1"}]})");
    store = load_store(data);
    await_password_key(store);
    set([](Settings& s) { s.siteLogins.push_back({"b.example", "bob", "login-secret-2"}); });
    save_settings(*store);
    expect_no_clear_password(file("settings.json"));
    EXPECT_NE(file("settings.json").find("\"proxyPass\": \"\""), std::string::npos) << file("settings.json");
    EXPECT_EQ(current().proxyPass, "proxy-secret");

    keyring->answer(c.refuse);
    const std::string written = std::string("\"proxyPass\": \"") + c.tag;
    ASSERT_TRUE(eventually([&] { return file("settings.json").find(written) != std::string::npos; }))
        << file("settings.json");
    expect_no_clear_password(file("settings.json"));
    expect_no_clear_password(file("settings.bak"));
    const Settings before = current();
    store.reset();
    EXPECT_EQ(*load_store(data)->settings.read(), before);
  }
}

// Passwords of the file whose keyring key has not come yet are left empty in memory and written
// back as they were by every save meanwhile; the key opens them later. A login the user removed or
// gave a new password meanwhile keeps what the user did.
TEST_F(KeyringSave, PasswordsReadBeforeTheKeyCame) {
  std::string sealed_proxy, sealed_ann, sealed_bob;
  {
    auto earlier = std::make_shared<testing::FakeKeyring>();
    earlier->answer();
    platform::SecretStore secrets(data, platform::KeyPolicy::keyring_then_file, earlier);
    std::string error;
    (void)secrets.protect("x", error);
    ASSERT_TRUE(secrets.wait_for_key(std::chrono::seconds(10)));
    Settings s = default_settings();
    s.proxyPass = "proxy-secret";
    s.siteLogins = {{"a.example", "ann", "login-secret-1"}, {"b.example", "bob", "login-secret-2"}};
    protect_passwords(s, secrets, nullptr);
    sealed_proxy = s.proxyPass;
    sealed_ann = s.siteLogins[0].password;
    sealed_bob = s.siteLogins[1].password;
    testing::write_file(data / "settings.json", settings_file_text(s));
    keyring = std::make_shared<testing::FakeKeyring>(earlier->key());
    SetUp();
  }

  store = load_store(data);
  std::atomic<int> opened{0};
  await_password_key(store, [&] { ++opened; });
  EXPECT_EQ(current().proxyPass, "");
  EXPECT_EQ(current().siteLogins.at(0).password, "");
  set([](Settings& s) {
    s.theme = "dark";
    s.siteLogins.at(1).password = "login-secret-new";
  });
  save_settings(*store);
  auto saved = read_settings_text(file("settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.value().theme, "dark");
  EXPECT_EQ(saved.value().proxyPass, sealed_proxy);
  EXPECT_EQ(saved.value().siteLogins.at(0).password, sealed_ann);
  EXPECT_EQ(saved.value().siteLogins.at(1).password, sealed_bob) << "the new one waits too, the old one is kept";

  keyring->answer();
  ASSERT_TRUE(eventually([&] { return current().proxyPass == "proxy-secret"; }));
  EXPECT_EQ(current().siteLogins.at(0).password, "login-secret-1");
  EXPECT_EQ(current().siteLogins.at(1).password, "login-secret-new");
  EXPECT_TRUE(eventually([&] { return opened.load() == 1; }));
  // The password held back meanwhile is written with the key now.
  EXPECT_TRUE(eventually([&] {
    auto s = read_settings_text(file("settings.json"));
    return s && s.value().siteLogins.at(1).password != sealed_bob;
  }));
  const Settings before = current();
  store.reset();
  EXPECT_EQ(*load_store(data)->settings.read(), before);
}

// The program ends while the keyring still asks: what was held back goes to the key file rather
// than being lost. Nothing held back, nothing written.
TEST_F(KeyringSave, HeldBackPasswordsGoToTheKeyFileAtTheEnd) {
  store = load_store(data);
  save_held_back_passwords(*store);
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));

  set([](Settings& s) { s.proxyPass = "proxy-secret"; });
  save_settings(*store);
  EXPECT_EQ(read_settings_text(file("settings.json")).value().proxyPass, "");
  save_held_back_passwords(*store);
  expect_no_clear_password(file("settings.json"));
  EXPECT_TRUE(file("settings.json").find("\"proxyPass\": \"vlp1:file:") != std::string::npos) << file("settings.json");
  EXPECT_EQ(keyring->asked(), std::vector<bool>{true});
  store.reset();
  EXPECT_EQ(load_store(data)->settings.read()->proxyPass, "proxy-secret");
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
