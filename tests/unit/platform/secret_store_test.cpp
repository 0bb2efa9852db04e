#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "log/log.h"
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

TEST(SecretStore, OneSharedStorePerDataFolder) {
  ScratchDir dir;
  EXPECT_EQ(&secret_store_for(dir.path()), &secret_store_for(dir.path() / "."));
  ScratchDir other;
  EXPECT_NE(&secret_store_for(dir.path()), &secret_store_for(other.path()));
}

}  // namespace
}  // namespace velloran::platform
