// Protection of short secrets (the passwords in settings.json) for the current user: AES-256-GCM
// under a random key kept in the Secret Service keyring, or in a 0600 key file when none answers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::platform {

// Where the key of a protected value lives. The stored form names it, so a value written while
// one backend was in use can still be read after the other became the preferred one.
enum class KeyBackend { keyring, key_file };

// Which backends a store may use to protect new values. Reading always follows the stored form.
enum class KeyPolicy { keyring_then_file, key_file_only };

class SecretStore {
 public:
  // `key_folder` holds the key file ("passwords.key"); it is the data folder in the program.
  explicit SecretStore(std::filesystem::path key_folder, KeyPolicy policy = KeyPolicy::keyring_then_file);

  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The protected form of `clear`, or nothing with a reason in `error` when no key could be had.
  // The reason never contains the clear text.
  [[nodiscard]] std::optional<std::string> protect(std::string_view clear, std::string& error);

  // The clear text of a protected value, or nothing with a reason in `error` (missing key,
  // another user's key, damaged text).
  [[nodiscard]] std::optional<std::string> unprotect(std::string_view stored, std::string& error);

  // True when `stored` has the protected form's tag (whatever its backend); anything else is a
  // clear value from a file written before passwords were protected.
  [[nodiscard]] static bool is_protected(std::string_view stored);

  // The backend a protected value names, or nothing when `stored` is not protected.
  [[nodiscard]] static std::optional<KeyBackend> backend_of(std::string_view stored);

  [[nodiscard]] const std::filesystem::path& key_file() const { return key_file_; }

 private:
  using Key = std::array<std::uint8_t, 32>;

  // Fetches (and with `create`, makes) the key of one backend; caches it once known.
  [[nodiscard]] std::optional<Key> key_for(KeyBackend backend, bool create, std::string& error);

  std::filesystem::path key_file_;
  KeyPolicy policy_;
  std::mutex mutex_;
  std::optional<Key> keyring_key_;
  std::optional<Key> file_key_;
  bool keyring_failed_ = false;
};

// The store of the current user for one data folder, shared by every caller in the process so
// the key is fetched once.
[[nodiscard]] SecretStore& secret_store_for(const std::filesystem::path& data_folder);

}  // namespace velloran::platform
