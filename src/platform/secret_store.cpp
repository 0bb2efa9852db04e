/*
 * Encrypts passwords for storage and decrypts them with a key from the keyring or a key file; each
 * stored value names its key's home. A keyring lookup may wait for the user, so it runs on a
 * detached thread, while protect and unprotect return nothing with `waiting` set and are to be
 * called again. State, keys and listeners live in Shared under one mutex. When the lookup ends,
 * waiters are woken first and the listeners called after. A registry at the end hands out one
 * store per data folder.
 */
#include "platform/secret_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform/secret_key_sources.h"

namespace velloran::platform {
namespace {

auto logger() { return log::get("velloran_lib::platform"); }

// The stored form: a tag naming the key's home, then Base64 of nonce, cipher text and GCM tag.
// The tag is bound into the cipher as additional data, so a value cannot be moved to the other
// backend's key.
constexpr std::string_view keyring_tag = "vlp1:keyring:";
constexpr std::string_view file_tag = "vlp1:file:";
constexpr std::size_t nonce_size = 12;
constexpr std::size_t gcm_tag_size = 16;

std::string_view tag_of(KeyBackend backend) { return backend == KeyBackend::keyring ? keyring_tag : file_tag; }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The smallest sealed value, from an empty password, is 12 + 16 = 28 bytes and needs 4 * ((28 + 2)
// / 3) = 40 characters. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
// terminator.
std::string base64_encode(const std::vector<unsigned char>& raw) {
  std::string text(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(), static_cast<int>(raw.size()));
  return text;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // A '=' may stand only last, or second to last with another '=' after it: "QQ==" passes,
    // "QQ=A" does not.
    bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
    if (!plain && !padding) return std::nullopt;
  }
  std::vector<unsigned char> raw(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(raw.data(), bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: for "QQ==" it reports 3, and taking off 2 leaves
  // the 1 real byte.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  raw.resize(static_cast<std::size_t>(n) - pad);
  return raw;
}

// Builds nonce, cipher text and GCM tag in one buffer and puts the readable tag in front of its
// Base64. The nonce must be fresh for each value, since repeating one under the same key breaks
// GCM; it is stored in the clear because opening needs it.
std::optional<std::string> seal(const PasswordKey& key, std::string_view tag, std::string_view clear) {
  std::vector<unsigned char> out(nonce_size + clear.size() + gcm_tag_size);
  if (RAND_bytes(out.data(), nonce_size) != 1) return std::nullopt;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update with a null output feeds the tag as additional data and has to come before the
  // text. The GCM tag can be fetched only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(tag), static_cast<int>(tag.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + nonce_size, &len, bytes(clear), static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + nonce_size + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag_size, out.data() + nonce_size + clear.size()) != 1) {
    return std::nullopt;
  }
  return std::string(tag) + base64_encode(out);
}

// `in` must hold at least nonce and GCM tag, or the subtraction wraps round; unprotect checks this
// before calling.
std::optional<std::string> open_sealed(const PasswordKey& key, std::string_view tag,
                                       const std::vector<unsigned char>& in) {
  std::size_t text_size = in.size() - nonce_size - gcm_tag_size;
  std::string clear(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::vector<unsigned char> gcm_tag(in.end() - gcm_tag_size, in.end());
  // The final step is the one that compares the GCM tag, so that tag must be set before it. Until
  // then the clear text is unproven, which is why a failure wipes it instead of returning it.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(tag), static_cast<int>(tag.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, in.data() + nonce_size, static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, gcm_tag_size, gcm_tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(clear.data(), clear.size());
    return std::nullopt;
  }
  return clear;
}

// The keyring's key moves through these states; only `fetching` has a thread at work.
enum class KeyringState {
  unknown,   // not asked yet
  fetching,  // a thread is asking it (the keyring may be showing a prompt)
  ready,     // the key is at hand
  absent,    // it answered without a key, and was not asked to make one
  failed,    // no Secret Service, or it refused: the key file serves this process
};

}  // namespace

// Can outlive the store while a fetch is running. keyring and key_file never change and are read
// without the lock; the state, keys, error text and listeners are used under the mutex.
struct SecretStore::Shared {
  explicit Shared(std::shared_ptr<KeyringAccess> access, std::filesystem::path key_file)
      : keyring(std::move(access)), key_file(std::move(key_file)) {}
  ~Shared() {
    if (keyring_key) OPENSSL_cleanse(keyring_key->data(), keyring_key->size());
    if (file_key) OPENSSL_cleanse(file_key->data(), file_key->size());
  }

  // Starts a fetch unless the key is known or one is under way; `mutex` is held.
  void fetch(const std::shared_ptr<Shared>& self, bool create);
  // The fetching thread's body.
  void run_fetch();

  const std::shared_ptr<KeyringAccess> keyring;
  const std::filesystem::path key_file;

  mutable std::mutex mutex;
  std::condition_variable settled;
  KeyringState state = KeyringState::unknown;
  bool create_wanted = false;  // the fetch under way makes a key when it finds none
  std::optional<PasswordKey> keyring_key;
  std::optional<PasswordKey> file_key;
  std::string keyring_error;
  std::uint64_t next_listener = 0;
  std::vector<std::pair<std::uint64_t, std::function<bool()>>> listeners;
};

// ready and failed are final: the keyring is not asked again through this store. absent is left
// only by a request to make a key. The caller must look at state afterwards, as a fetch can fail
// before any thread starts.
void SecretStore::Shared::fetch(const std::shared_ptr<Shared>& self, bool create) {
  switch (state) {
    case KeyringState::ready:
    case KeyringState::failed:
      return;
    case KeyringState::fetching:
      create_wanted = create_wanted || create;
      return;
    case KeyringState::absent:
      if (!create) return;
      break;
    case KeyringState::unknown:
      break;
  }
  // Without a session bus nothing can answer; asking anyway would make GLib try to launch a bus.
  if (!keyring || !keyring->reachable()) {
    state = KeyringState::failed;
    keyring_error = "no D-Bus session bus";
    logger()->warn("the keyring cannot hold the password key ({}); using the key file {}", keyring_error,
                   key_file.string());
    return;
  }
  state = KeyringState::fetching;
  create_wanted = create;
  logger()->info("asking the keyring for the password key");
  try {
    // The thread holds its own reference to Shared, so the store may be destroyed during a prompt.
    // It cannot touch the state before the caller of fetch lets go of the mutex.
    std::thread([self] {
      ::pthread_setname_np(::pthread_self(), "keyring");
      self->run_fetch();
    }).detach();
  } catch (const std::system_error& e) {
    state = KeyringState::failed;
    keyring_error = e.what();
    logger()->warn("the keyring cannot hold the password key ({}); using the key file {}", keyring_error,
                   key_file.string());
  }
}

// Leaves the mutex free while the keyring is asked, since a prompt can stay open for long and
// protect, unprotect and fetching would all block.
void SecretStore::Shared::run_fetch() {
  bool create = false;
  KeyringAnswer answer;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      create = create_wanted;
    }
    answer = keyring->fetch(create);
    // Checking create_wanted and setting the state under one lock loses no request: a create that
    // comes earlier is seen here, and one that comes later finds absent and starts a new fetch.
    std::lock_guard lock(mutex);
    // Asked to make a key while this lookup was under way: go on and make it.
    if (answer.absent && !create && create_wanted) continue;
    if (answer.key) {
      keyring_key = answer.key;
      OPENSSL_cleanse(answer.key->data(), answer.key->size());
      state = KeyringState::ready;
      logger()->info("the keyring handed over the password key");
    } else if (answer.absent) {
      state = KeyringState::absent;
      logger()->info("the keyring holds no password key");
    } else {
      state = KeyringState::failed;
      keyring_error = answer.error.empty() ? "the keyring refused the password key" : answer.error;
      logger()->warn("the keyring cannot hold the password key ({}); using the key file {}", keyring_error,
                     key_file.string());
    }
    break;
  }
  settled.notify_all();

  std::vector<std::pair<std::uint64_t, std::function<bool()>>> told;
  {
    std::lock_guard lock(mutex);
    // The listeners are called from a copy, without the mutex, so they may call back into the
    // store; the mutex is not recursive.
    told = listeners;
  }
  std::vector<std::uint64_t> done;
  for (auto& [id, listener] : told) {
    // A listener that returns false is finished. It is removed by its number, as the list may have
    // grown meanwhile.
    if (!listener()) done.push_back(id);
  }
  if (done.empty()) return;
  std::lock_guard lock(mutex);
  std::erase_if(listeners, [&](const auto& entry) { return std::find(done.begin(), done.end(), entry.first) != done.end(); });
}

SecretStore::SecretStore(std::filesystem::path key_folder, KeyPolicy policy, std::shared_ptr<KeyringAccess> keyring)
    : key_file_(std::move(key_folder) / "passwords.key"),
      policy_(policy),
      shared_(std::make_shared<Shared>(std::move(keyring), key_file_)) {}

SecretStore::~SecretStore() = default;

bool SecretStore::is_protected(std::string_view stored) { return backend_of(stored).has_value(); }

std::optional<KeyBackend> SecretStore::backend_of(std::string_view stored) {
  if (stored.starts_with(keyring_tag)) return KeyBackend::keyring;
  if (stored.starts_with(file_tag)) return KeyBackend::key_file;
  return std::nullopt;
}

namespace {

// Only a success is remembered, so a missing or damaged file is tried again at the next call. The
// caller holds the mutex.
std::optional<PasswordKey> cached_file_key(std::optional<PasswordKey>& cached, const std::filesystem::path& path,
                                           bool create, std::string& error) {
  if (cached) return cached;
  auto key = detail::file_key(path, create, error);
  if (key) cached = key;
  return key;
}

}  // namespace

// Takes the keyring's key when the policy allows it and it is ready. If it is not, `hold` starts
// or joins a fetch that may make a key, and reports `waiting`. In the remaining cases, a failed
// keyring among them, the key file serves and is made when absent; a caller that does not hold
// gets it without a fetch being started.
std::optional<std::string> SecretStore::protect(std::string_view clear, std::string& error, bool* waiting,
                                                WhileFetching while_fetching) {
  if (waiting) *waiting = false;
  std::lock_guard lock(shared_->mutex);
  std::optional<PasswordKey> key;
  KeyBackend backend = KeyBackend::key_file;
  if (policy_ == KeyPolicy::keyring_then_file) {
    if (shared_->state == KeyringState::ready) {
      key = shared_->keyring_key;
      backend = KeyBackend::keyring;
    } else if (shared_->state != KeyringState::failed && while_fetching == WhileFetching::hold) {
      shared_->fetch(shared_, true);
      if (shared_->state != KeyringState::failed) {
        if (waiting) *waiting = true;
        error = "the keyring has not handed over the password key yet";
        return std::nullopt;
      }
    }
  }
  if (!key) key = cached_file_key(shared_->file_key, key_file_, true, error);
  if (!key) return std::nullopt;
  auto sealed = seal(*key, tag_of(backend), clear);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) error = "the password could not be encrypted";
  return sealed;
}

// The value's tag alone decides the key; the policy plays no part. A keyring value never falls
// back to the key file, whose key cannot open it.
std::optional<std::string> SecretStore::unprotect(std::string_view stored, std::string& error, bool* waiting) {
  if (waiting) *waiting = false;
  auto backend = backend_of(stored);
  if (!backend) {
    error = "the value is not in the protected form";
    return std::nullopt;
  }
  std::string_view tag = tag_of(*backend);
  auto raw = base64_decode(stored.substr(tag.size()));
  if (!raw || raw->size() < nonce_size + gcm_tag_size) {
    error = "the protected value is damaged";
    return std::nullopt;
  }
  std::lock_guard lock(shared_->mutex);
  std::optional<PasswordKey> key;
  if (*backend == KeyBackend::key_file) {
    // No key is made here: a new one could not open a value that already exists.
    key = cached_file_key(shared_->file_key, key_file_, false, error);
  } else if (shared_->state == KeyringState::ready) {
    key = shared_->keyring_key;
  } else {
    shared_->fetch(shared_, false);
    if (shared_->state == KeyringState::fetching) {
      if (waiting) *waiting = true;
      error = "the keyring has not handed over the password key yet";
    } else if (shared_->state == KeyringState::absent) {
      error = "the keyring holds no password key";
    } else {
      error = shared_->keyring_error;
    }
  }
  if (!key) return std::nullopt;
  auto clear = open_sealed(*key, tag, *raw);
  OPENSSL_cleanse(key->data(), key->size());
  if (!clear) error = "the protected value does not match this user's key";
  return clear;
}

bool SecretStore::fetching() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state == KeyringState::fetching;
}

// True means only that no fetch is running, at once if none was started; the key may still be
// absent or refused. False means the limit passed first.
bool SecretStore::wait_for_key(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->settled.wait_for(lock, limit, [&] { return shared_->state != KeyringState::fetching; });
}

void SecretStore::on_key_settled(std::function<bool()> listener) {
  std::lock_guard lock(shared_->mutex);
  shared_->listeners.emplace_back(shared_->next_listener++, std::move(listener));
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::unique_ptr<SecretStore>> stores;
  // secret_store_for hands out plain references, so a replaced store is kept instead of destroyed.
  std::vector<std::unique_ptr<SecretStore>> replaced;  // still referenced, perhaps
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// "/data/x/" and "/data/./x" both become "/data/x", so they share one store. The work is on the
// text alone: a symbolic link to the folder counts as another folder.
std::filesystem::path registry_key(const std::filesystem::path& data_folder) {
  auto folder = data_folder.lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
  return folder;
}

}  // namespace

SecretStore& secret_store_for(const std::filesystem::path& data_folder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.stores[registry_key(data_folder)];
  if (!slot) slot = std::make_unique<SecretStore>(data_folder);
  return *slot;
}

void set_secret_store_for(const std::filesystem::path& data_folder, std::unique_ptr<SecretStore> store) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.stores[registry_key(data_folder)];
  if (slot) r.replaced.push_back(std::move(slot));
  slot = std::move(store);
}

}  // namespace velloran::platform
