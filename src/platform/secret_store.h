// Protection of short secrets (the passwords in settings.json) for the current user: AES-256-GCM
// under a random key kept in the Secret Service keyring, or in a 0600 key file when none answers.
// Nothing here waits for the keyring, which may take as long as the user leaves its prompt open:
// its key is fetched on a thread of its own, and callers hear when the keyring has answered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::platform {

// Where the key of a protected value lives. The stored form names it, so a value written while
// one backend was in use can still be read after the other became the preferred one.
enum class KeyBackend { keyring, key_file };

// Which backends a store may use to protect new values. Reading always follows the stored form.
enum class KeyPolicy { keyring_then_file, key_file_only };

using PasswordKey = std::array<std::uint8_t, 32>;

// What the keyring said when asked for the password key.
struct KeyringAnswer {
  std::optional<PasswordKey> key;
  bool absent = false;  // it answered but holds no key (asked without `create`)
  std::string error;    // why there is no key otherwise
};

// The Secret Service as the store uses it; tests put a keyring of their own in its place.
class KeyringAccess {
 public:
  virtual ~KeyringAccess() = default;
  // Whether a Secret Service could answer at all. Cheap; never talks to it.
  [[nodiscard]] virtual bool reachable() = 0;
  // Looks the key up and, with `create`, makes and stores one when there is none. Blocks for as
  // long as the keyring takes, prompts included.
  [[nodiscard]] virtual KeyringAnswer fetch(bool create) = 0;
};

// The user's Secret Service through libsecret.
[[nodiscard]] std::shared_ptr<KeyringAccess> system_keyring();

// How protect treats a keyring whose key is still being fetched.
enum class WhileFetching {
  hold,          // no value now (`waiting` is set); protect again once the fetch has settled
  use_key_file,  // protect with the key file at once, as when no Secret Service answers
};

class SecretStore {
 public:
  // `key_folder` holds the key file ("passwords.key"); it is the data folder in the program.
  explicit SecretStore(std::filesystem::path key_folder, KeyPolicy policy = KeyPolicy::keyring_then_file,
                       std::shared_ptr<KeyringAccess> keyring = system_keyring());

  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The protected form of `clear`, or nothing with a reason in `error` (never the clear text).
  // Never waits for the keyring: while its key is being fetched the answer is nothing with
  // `*waiting` set (unless `while_fetching` says to use the key file), and a keyring that was not
  // asked yet is asked now, in the background.
  [[nodiscard]] std::optional<std::string> protect(std::string_view clear, std::string& error, bool* waiting = nullptr,
                                                   WhileFetching while_fetching = WhileFetching::hold);

  // The clear text of a protected value, or nothing with a reason in `error` (missing key,
  // another user's key, damaged text). A value of the keyring whose key is still being fetched
  // gives nothing with `*waiting` set; the fetch is started when it was not yet.
  [[nodiscard]] std::optional<std::string> unprotect(std::string_view stored, std::string& error,
                                                     bool* waiting = nullptr);

  // True while the keyring's key is being fetched.
  [[nodiscard]] bool fetching() const;

  // Waits up to `limit` for a fetch under way to settle; true once none is under way.
  bool wait_for_key(std::chrono::milliseconds limit);

  // `listener` is told each time a fetch of the keyring's key settles (found, made, absent or
  // refused), on the fetching thread with no lock of the store held, until it returns false. It
  // hears only what settles after it was added.
  void on_key_settled(std::function<bool()> listener);

  // True when `stored` has the protected form's tag (whatever its backend); anything else is a
  // clear value from a file written before passwords were protected.
  [[nodiscard]] static bool is_protected(std::string_view stored);

  // The backend a protected value names, or nothing when `stored` is not protected.
  [[nodiscard]] static std::optional<KeyBackend> backend_of(std::string_view stored);

  [[nodiscard]] const std::filesystem::path& key_file() const { return key_file_; }

  struct Shared;

 private:
  std::filesystem::path key_file_;
  KeyPolicy policy_;
  // Outlives the store while a fetch is under way: the fetching thread holds it too.
  std::shared_ptr<Shared> shared_;
};

// The store of the current user for one data folder, shared by every caller in the process so
// the key is fetched once.
[[nodiscard]] SecretStore& secret_store_for(const std::filesystem::path& data_folder);

// Gives `data_folder` a store of the caller's making from now on (tests, with a keyring of their
// own); earlier references to the folder's store stay valid.
void set_secret_store_for(const std::filesystem::path& data_folder, std::unique_ptr<SecretStore> store);

}  // namespace velloran::platform
