#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "support/fake_keyring.h"
#include "support/scratch_dir.h"

namespace velloran::platform {
namespace {

using testing::ScratchDir;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::string protect_or_fail(SecretStore& store, std::string_view clear) {
  std::string error;
  auto sealed = store.protect(clear, error);
  EXPECT_TRUE(sealed) << error;
  return sealed.value_or("");
}

TEST(SecretStore, RoundTripsEveryKindOfPassword) {
  ScratchDir dir;
  SecretStore store(dir.path(), KeyPolicy::key_file_only);
  const std::string cases[] = {"", "hunter2", "pässwörd ✓ 🔑", std::string("nul\0inside", 10), std::string(4096, 'x'),
                               "vlp1:file:looks-like-the-tag"};
  for (const auto& clear : cases) {
    std::string sealed = protect_or_fail(store, clear);
    EXPECT_TRUE(SecretStore::is_protected(sealed));
    EXPECT_EQ(SecretStore::backend_of(sealed), KeyBackend::key_file);
    if (clear.size() > 3) {
      EXPECT_EQ(sealed.find(clear), std::string::npos) << "clear text visible in " << sealed;
    }
    std::string error;
    auto back = store.unprotect(sealed, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, clear);
  }
  // A fresh nonce each time: equal passwords do not give equal stored texts.
  EXPECT_NE(protect_or_fail(store, "same"), protect_or_fail(store, "same"));
}

TEST(SecretStore, KeyFileIsPrivateAndOutlivesTheStore) {
  ScratchDir dir;
  auto data = dir / "nested" / "Velloran";
  std::string sealed;
  {
    SecretStore store(data, KeyPolicy::key_file_only);
    sealed = protect_or_fail(store, "hunter2");
  }
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "passwords.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(data / "passwords.key"), 32u);

  SecretStore again(data, KeyPolicy::key_file_only);
  std::string error;
  EXPECT_EQ(again.unprotect(sealed, error).value_or("<failed: " + error + ">"), "hunter2");
}

TEST(SecretStore, RefusesValuesItCannotOpen) {
  ScratchDir dir;
  ScratchDir other;
  SecretStore store(dir.path(), KeyPolicy::key_file_only);
  SecretStore stranger(other.path(), KeyPolicy::key_file_only);
  std::string sealed = protect_or_fail(store, "hunter2");
  std::string foreign = protect_or_fail(stranger, "hunter2");
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

  const std::pair<std::string, std::string> cases[] = {
      {"hunter2", "not in the protected form"},
      {"vlp1:file:", "damaged"},
      {"vlp1:file:not base64!", "damaged"},
      {"vlp1:file:AAAA", "damaged"},
      {sealed.substr(0, sealed.size() - 1), "damaged"},
      {sealed.substr(0, sealed.size() - 4), "does not match"},
      {flipped, "does not match"},
      {foreign, "does not match"},
      // The backend is bound into the cipher: relabelling a value does not open it.
      {"vlp1:file:" + foreign.substr(10), "does not match"},
  };
  for (const auto& [stored, reason] : cases) {
    std::string error;
    EXPECT_FALSE(store.unprotect(stored, error)) << stored;
    EXPECT_NE(error.find(reason), std::string::npos) << stored << " gave: " << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

TEST(SecretStore, ReadingNeverMakesAKey) {
  ScratchDir dir;
  ScratchDir writer_dir;
  SecretStore writer(writer_dir.path(), KeyPolicy::key_file_only);
  std::string sealed = protect_or_fail(writer, "hunter2");

  SecretStore reader(dir.path(), KeyPolicy::key_file_only);
  std::string error;
  EXPECT_FALSE(reader.unprotect(sealed, error));
  EXPECT_NE(error.find("passwords.key"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "passwords.key"));
}

TEST(SecretStore, DamagedKeyFileIsReportedAndKept) {
  ScratchDir dir;
  testing::write_file(dir / "passwords.key", "short");
  SecretStore store(dir.path(), KeyPolicy::key_file_only);
  std::string error;
  EXPECT_FALSE(store.protect("hunter2", error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
  // Replacing it would make every value protected with the old key unreadable.
  EXPECT_EQ(testing::read_file(dir / "passwords.key"), "short");
}

TEST(SecretStore, FallsBackToTheKeyFileWithoutDBus) {
  ScratchDir dir;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // no "bus" socket in it
  log::ScopedCapture capture;
  SecretStore store(dir.path(), KeyPolicy::keyring_then_file);
  std::string first = protect_or_fail(store, "hunter2");
  std::string second = protect_or_fail(store, "swordfish");
  EXPECT_EQ(SecretStore::backend_of(first), KeyBackend::key_file);
  EXPECT_TRUE(std::filesystem::exists(dir / "passwords.key"));

  // One warning for the whole process, not one per password, and no password in it.
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_NE(lines[0].text.find("(no D-Bus session bus); using the key file"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].text.find("hunter2"), std::string::npos);

  std::string error;
  EXPECT_EQ(store.unprotect(second, error).value_or(error), "swordfish");
  // A keyring value cannot be opened without a keyring; the reason says why.
  EXPECT_FALSE(store.unprotect("vlp1:keyring:" + first.substr(10), error));
  EXPECT_FALSE(error.empty());
}

// The keyring's key may take as long as the user leaves its prompt open: nothing waits for it.
// Until it has come, protecting gives nothing (or the key file's form when asked to), the keyring
// is asked once however often, and listeners hear when it answered. After that its answer holds:
// the keyring's key, or the key file when it refused.
TEST(SecretStore, NeverWaitsForTheKeyring) {
  struct Case {
    const char* name;
    bool refuse;
    KeyBackend afterwards;
  } cases[] = {{"the keyring answers", false, KeyBackend::keyring}, {"the prompt is dismissed", true, KeyBackend::key_file}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto keyring = std::make_shared<testing::FakeKeyring>();
    SecretStore store(dir.path(), KeyPolicy::keyring_then_file, keyring);
    std::atomic<int> heard{0};
    store.on_key_settled([&] {
      ++heard;
      return true;
    });

    for (int i = 0; i < 3; ++i) {
      std::string error;
      bool waiting = false;
      EXPECT_FALSE(store.protect("hunter2", error, &waiting));
      EXPECT_TRUE(waiting);
      EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
    EXPECT_TRUE(store.fetching());
    EXPECT_FALSE(std::filesystem::exists(dir / "passwords.key")) << "held, not put in the key file";
    // The end of the program cannot wait either: the key file serves then.
    std::string error;
    auto now = store.protect("hunter2", error, nullptr, WhileFetching::use_key_file);
    ASSERT_TRUE(now) << error;
    EXPECT_EQ(SecretStore::backend_of(*now), KeyBackend::key_file);

    keyring->answer(c.refuse);
    ASSERT_TRUE(store.wait_for_key(std::chrono::seconds(10)));
    bool waiting = true;
    auto sealed = store.protect("swordfish", error, &waiting);
    ASSERT_TRUE(sealed) << error;
    EXPECT_FALSE(waiting);
    EXPECT_EQ(SecretStore::backend_of(*sealed), c.afterwards);
    EXPECT_EQ(store.unprotect(*sealed, error).value_or(error), "swordfish");
    EXPECT_EQ(store.unprotect(*now, error).value_or(error), "hunter2");
    EXPECT_EQ(keyring->asked(), std::vector<bool>{true}) << "asked once, to make a key if it has none";
    // Listeners are told on the keyring's thread once it has answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heard.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(heard.load(), 1);
  }
}

// Reading only looks the key up; a key to be made is asked for only when a password is to be
// protected, also while a lookup is under way. A keyring without the key cannot open its values.
TEST(SecretStore, ReadingLooksTheKeyUpWithoutMakingOne) {
  ScratchDir dir;
  auto first = std::make_shared<testing::FakeKeyring>();
  first->answer();
  SecretStore writer(dir.path(), KeyPolicy::keyring_then_file, first);
  std::string error;
  (void)writer.protect("hunter2", error);
  ASSERT_TRUE(writer.wait_for_key(std::chrono::seconds(10)));
  const std::string sealed = protect_or_fail(writer, "hunter2");
  ASSERT_EQ(SecretStore::backend_of(sealed), KeyBackend::keyring);

  struct Case {
    const char* name;
    bool keyring_holds_the_key;
    bool protect_meanwhile;
    std::vector<bool> asked;
    bool opens;
  } cases[] = {
      {"the key is there", true, false, {false}, true},
      {"no key, nothing to protect", false, false, {false}, false},
      {"no key, a password to protect meanwhile", false, true, {false, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyring = std::make_shared<testing::FakeKeyring>(c.keyring_holds_the_key ? first->key() : std::nullopt);
    SecretStore reader(dir.path(), KeyPolicy::keyring_then_file, keyring);
    bool waiting = false;
    EXPECT_FALSE(reader.unprotect(sealed, error, &waiting));
    EXPECT_TRUE(waiting);
    if (c.protect_meanwhile) {
      ASSERT_TRUE(keyring->wait_asked(1));  // the lookup is under way
      EXPECT_FALSE(reader.protect("new", error, &waiting));
      EXPECT_TRUE(waiting);
    }
    keyring->answer();
    ASSERT_TRUE(reader.wait_for_key(std::chrono::seconds(10)));
    EXPECT_EQ(keyring->asked(), c.asked);
    auto clear = reader.unprotect(sealed, error, &waiting);
    EXPECT_FALSE(waiting);
    EXPECT_EQ(clear.has_value(), c.opens) << error;
    if (clear) {
      EXPECT_EQ(*clear, "hunter2");
    }
  }
}

TEST(SecretStore, OneSharedStorePerDataFolder) {
  ScratchDir dir;
  EXPECT_EQ(&secret_store_for(dir.path()), &secret_store_for(dir.path() / "."));
  ScratchDir other;
  EXPECT_NE(&secret_store_for(dir.path()), &secret_store_for(other.path()));
}

}  // namespace
}  // namespace velloran::platform
