// Password protection against a real Secret Service, alone and through saving settings.json:
// gnome-keyring in a private D-Bus session (support/private_keyring.h).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.h"
#include "settings/settings_store.h"
#include "settings/settings_reader.h"
#include "support/private_keyring.h"
#include "support/scratch_dir.h"

namespace velloran::platform {
namespace {

using testing::ScratchDir;

// Nothing waits for the keyring: the first request of a store only sets the fetch of its key off.
std::string protect_or_fail(SecretStore& store, std::string_view clear) {
  std::string error;
  bool waiting = false;
  auto sealed = store.protect(clear, error, &waiting);
  if (!sealed && waiting) {
    EXPECT_TRUE(store.wait_for_key(std::chrono::seconds(30)));
    sealed = store.protect(clear, error);
  }
  EXPECT_TRUE(sealed) << error;
  return sealed.value_or("");
}

std::string open_or_fail(SecretStore& store, std::string_view stored) {
  std::string error;
  bool waiting = false;
  auto clear = store.unprotect(stored, error, &waiting);
  if (!clear && waiting) {
    EXPECT_TRUE(store.wait_for_key(std::chrono::seconds(30)));
    clear = store.unprotect(stored, error);
  }
  return clear.value_or("<failed: " + error + ">");
}

TEST(SecretService, KeyLivesInTheKeyringNotInTheDataFolder) {
  ScratchDir dir;
  SecretStore store(dir.path(), KeyPolicy::keyring_then_file);
  std::string sealed = protect_or_fail(store, "hunter2");
  EXPECT_EQ(SecretStore::backend_of(sealed), KeyBackend::keyring);
  EXPECT_FALSE(std::filesystem::exists(dir / "passwords.key"));

  // Another store, with another data folder, finds the same key in the keyring.
  ScratchDir elsewhere;
  SecretStore reader(elsewhere.path(), KeyPolicy::keyring_then_file);
  EXPECT_EQ(open_or_fail(reader, sealed), "hunter2");
  EXPECT_EQ(SecretStore::backend_of(protect_or_fail(reader, "other")), KeyBackend::keyring);
}

TEST(SecretService, ValuesOfEitherBackendAreRead) {
  ScratchDir dir;
  SecretStore file_writer(dir.path(), KeyPolicy::key_file_only);
  std::string from_file = protect_or_fail(file_writer, "written without a keyring");

  SecretStore store(dir.path(), KeyPolicy::keyring_then_file);
  std::string from_keyring = protect_or_fail(store, "written with the keyring");
  EXPECT_EQ(open_or_fail(store, from_file), "written without a keyring");
  EXPECT_EQ(open_or_fail(store, from_keyring), "written with the keyring");
}

TEST(SecretService, SettingsFileHoldsKeyringProtectedPasswords) {
  ScratchDir scratch;
  ::setenv("XDG_DATA_HOME", scratch.path().c_str(), 1);
  const auto data = scratch / "Velloran";
  std::filesystem::create_directories(data);
  testing::write_file(data / "settings.json", R"({"proxyPass":"proxy-secret","siteLogins":[["a.example","ann","site-secret"]]})");

  auto store = load_store(data);
  await_password_key(store);
  // The save does not wait for the keyring's key; the save that follows its answer writes them.
  save_settings(*store);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string saved;
  while ((saved = testing::read_file(data / "settings.json")).find("\"proxyPass\": \"vlp1:keyring:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"proxyPass\": \"vlp1:keyring:"), std::string::npos) << saved;
  EXPECT_FALSE(std::filesystem::exists(data / "passwords.key"));

  auto reloaded = load_store(data);
  const auto settings = reloaded->settings.read();
  EXPECT_EQ(settings->proxyPass, "proxy-secret");
  EXPECT_EQ(settings->siteLogins.at(0).password, "site-secret");
}

// The proxy password of settings.json waits for the keyring's key (the keyring answers late) while
// the user switches to another proxy or user without a password: it belongs to the proxy and user
// it was stored with, so neither the settings nor the file give it to the new one. With the same
// proxy and user it comes in when the keyring answers.
TEST(SecretService, AWaitingProxyPasswordStaysWithItsProxyAndUser) {
  struct Case {
    const char* name;
    void (*change)(Settings&);
    bool file_keeps_it;    // settings.json keeps the waiting password until the answer
    const char* password;  // in the settings once the keyring answered
  } cases[] = {
      {"another proxy", [](Settings& s) { s.proxy = "127.0.0.1:8888"; }, false, ""},
      {"another user", [](Settings& s) { s.proxyUser = "bob"; }, false, ""},
      {"the system's proxy", [](Settings& s) { s.proxyMode = "system"; }, false, ""},
      // The new password is held back until the keyring answers: the file has none for it meanwhile,
      // not the old proxy's.
      {"another user with a password",
       [](Settings& s) {
         s.proxyUser = "bob";
         s.proxyPass = "bob-secret";
       },
       false, "bob-secret"},
      {"another setting only", [](Settings& s) { s.theme = "dark"; }, true, "proxy-secret"},
      // What the settings command makes of the file's record: the mode the empty one stood for.
      {"the same proxy, its mode written out",
       [](Settings& s) {
         s.proxyMode = "manual";
         s.proxy = " 127.0.0.1:3128 ";
       },
       true, "proxy-secret"},
  };
  ScratchDir scratch;
  std::string sealed;
  {
    SecretStore sealer(scratch / "sealer", KeyPolicy::keyring_then_file);
    sealed = protect_or_fail(sealer, "proxy-secret");
    ASSERT_EQ(SecretStore::backend_of(sealed), KeyBackend::keyring);
  }
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own each time: its store fetches the keyring's key anew.
    const auto data = scratch / ("data-" + std::to_string(++run));
    std::filesystem::create_directories(data);
    testing::write_file(data / "settings.json",
                        nlohmann::json{{"proxyMode", ""}, {"proxy", "127.0.0.1:3128"}, {"proxyUser", "ann"},
                                       {"proxyPass", sealed}}
                            .dump());
    testing::HeldKeyring held;
    ASSERT_TRUE(held.holding());
    auto store = load_store(data);
    ASSERT_EQ(store->settings.read()->proxyPass, "") << "read before the keyring's answer";
    std::atomic<int> answers{0};
    await_password_key(store, [&] { ++answers; });
    c.change(*store->settings.write());
    save_settings(*store);
    const auto saved = read_settings_text(testing::read_file(data / "settings.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.value().proxyPass, c.file_keeps_it ? sealed : "");

    held.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answers.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(answers.load(), 0) << "the keyring never answered";
    EXPECT_EQ(store->settings.read()->proxyPass, c.password);
    save_settings(*store);
    const auto reloaded = load_store(data);
    EXPECT_EQ(reloaded->settings.read()->proxyPass, c.password) << testing::read_file(data / "settings.json");
  }
}

}  // namespace
}  // namespace velloran::platform

int main(int argc, char** argv) { return velloran::testing::run_tests_in_private_session(argc, argv); }
