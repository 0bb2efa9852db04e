#include "platform/secret_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <vector>

#include "log/log.h"
#include "platform/secret_key_sources.h"

namespace velloran::platform {
namespace {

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
    bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
    if (!plain && !padding) return std::nullopt;
  }
  std::vector<unsigned char> raw(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(raw.data(), bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  raw.resize(static_cast<std::size_t>(n) - pad);
  return raw;
}

std::optional<std::string> seal(const detail::SecretKey& key, std::string_view tag, std::string_view clear) {
  std::vector<unsigned char> out(nonce_size + clear.size() + gcm_tag_size);
  if (RAND_bytes(out.data(), nonce_size) != 1) return std::nullopt;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(tag), static_cast<int>(tag.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + nonce_size, &len, bytes(clear), static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + nonce_size + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, gcm_tag_size, out.data() + nonce_size + clear.size()) != 1) {
    return std::nullopt;
  }
  return std::string(tag) + base64_encode(out);
}

std::optional<std::string> open_sealed(const detail::SecretKey& key, std::string_view tag,
                                       const std::vector<unsigned char>& in) {
  std::size_t text_size = in.size() - nonce_size - gcm_tag_size;
  std::string clear(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::vector<unsigned char> gcm_tag(in.end() - gcm_tag_size, in.end());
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

}  // namespace

SecretStore::SecretStore(std::filesystem::path key_folder, KeyPolicy policy)
    : key_file_(std::move(key_folder) / "passwords.key"), policy_(policy) {}

SecretStore::~SecretStore() {
  if (keyring_key_) OPENSSL_cleanse(keyring_key_->data(), keyring_key_->size());
  if (file_key_) OPENSSL_cleanse(file_key_->data(), file_key_->size());
}

bool SecretStore::is_protected(std::string_view stored) { return backend_of(stored).has_value(); }

std::optional<KeyBackend> SecretStore::backend_of(std::string_view stored) {
  if (stored.starts_with(keyring_tag)) return KeyBackend::keyring;
  if (stored.starts_with(file_tag)) return KeyBackend::key_file;
  return std::nullopt;
}

std::optional<SecretStore::Key> SecretStore::key_for(KeyBackend backend, bool create, std::string& error) {
  auto& cached = backend == KeyBackend::keyring ? keyring_key_ : file_key_;
  if (cached) return cached;
  auto key = backend == KeyBackend::keyring ? detail::keyring_key(create, error)
                                            : detail::file_key(key_file_, create, error);
  if (key) cached = key;
  return key;
}

std::optional<std::string> SecretStore::protect(std::string_view clear, std::string& error) {
  std::lock_guard lock(mutex_);
  std::optional<Key> key;
  KeyBackend backend = KeyBackend::key_file;
  // A keyring that refused once is not asked again by this process: every later password would
  // otherwise wait on the same failing D-Bus call.
  if (policy_ == KeyPolicy::keyring_then_file && !keyring_failed_) {
    std::string keyring_error;
    key = key_for(KeyBackend::keyring, true, keyring_error);
    if (key) {
      backend = KeyBackend::keyring;
    } else {
      keyring_failed_ = true;
      log::get("velloran_lib::platform")
          ->warn("the keyring cannot hold the password key ({}); using the key file {}", keyring_error,
                 key_file_.string());
    }
  }
  if (!key) key = key_for(KeyBackend::key_file, true, error);
  if (!key) return std::nullopt;
  auto sealed = seal(*key, tag_of(backend), clear);
  if (!sealed) error = "the password could not be encrypted";
  return sealed;
}

std::optional<std::string> SecretStore::unprotect(std::string_view stored, std::string& error) {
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
  std::lock_guard lock(mutex_);
  auto key = key_for(*backend, false, error);
  if (!key) return std::nullopt;
  auto clear = open_sealed(*key, tag, *raw);
  if (!clear) error = "the protected value does not match this user's key";
  return clear;
}

SecretStore& secret_store_for(const std::filesystem::path& data_folder) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::unique_ptr<SecretStore>> stores;
  std::lock_guard lock(mutex);
  auto folder = data_folder.lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
  auto& slot = stores[folder];
  if (!slot) slot = std::make_unique<SecretStore>(data_folder);
  return *slot;
}

}  // namespace velloran::platform
