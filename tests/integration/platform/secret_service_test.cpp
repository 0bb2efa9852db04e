// Password protection against a real Secret Service, alone and through saving settings.json:
// gnome-keyring in a private D-Bus session, with HOME and the XDG folders pointed at a scratch
// folder so no real keyring is touched.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.h"
#include "settings/settings_store.h"
#include "support/scratch_dir.h"

extern char** environ;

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

}  // namespace
}  // namespace velloran::platform

namespace {

constexpr const char* session_marker = "VELLORAN_TEST_IN_DBUS_SESSION";

// Runs this same program again inside `dbus-run-session`, after unlocking (and thereby
// creating) a login keyring with a throwaway password (gnome-keyring leaves a keyring with an
// empty one locked), and returns its exit status.
int rerun_in_private_session(int argc, char** argv) {
  velloran::testing::ScratchDir home;
  auto runtime = home / "run";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv(session_marker, "1", 1);

  std::vector<std::string> args = {
      "dbus-run-session", "--", "sh", "-c",
      "printf 'velloran-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97\n"
      "exec \"$@\"",
      "sh"};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, raw.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start dbus-run-session: %s\n", std::strerror(errno));
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && !std::getenv(session_marker)) return rerun_in_private_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
