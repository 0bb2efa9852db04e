// The password key held by the Secret Service (gnome-keyring, KWallet...) through libsecret.
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/secret_key_sources.h"

namespace velloran::platform::detail {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "org.velloran.Velloran.PasswordKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

constexpr const char* purpose = "settings-passwords";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SecretTextFree {
  void operator()(gchar* text) const { secret_password_free(text); }
};

std::string take_message(GError* raw) {
  std::unique_ptr<GError, GErrorFree> error(raw);
  return error && error->message ? error->message : "unknown Secret Service error";
}

// The key travels as Base64 text, which is what the keyring's password calls carry.
std::string encode_key(const SecretKey& key) {
  std::string text(4 * ((key.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), key.data(), static_cast<int>(key.size()));
  return text;
}

std::optional<SecretKey> decode_key(const char* text) {
  std::size_t length = std::strlen(text);
  if (length != 44 || text[43] != '=' || text[42] == '=') return std::nullopt;
  unsigned char raw[33];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text), 44) != 33) return std::nullopt;
  SecretKey key;
  std::memcpy(key.data(), raw, key.size());
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

// Without a session bus address, and without the bus socket in the runtime folder, no Secret
// Service can answer. Asking anyway would make GLib try to launch a bus of its own.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::optional<SecretKey> keyring_key(bool create, std::string& error) {
  if (!session_bus_known()) {
    error = "no D-Bus session bus";
    return std::nullopt;
  }
  GError* raw_error = nullptr;
  std::unique_ptr<gchar, SecretTextFree> found(
      secret_password_lookup_sync(key_schema(), nullptr, &raw_error, "purpose", purpose, nullptr));
  if (raw_error) {
    error = take_message(raw_error);
    return std::nullopt;
  }
  if (found) {
    auto key = decode_key(found.get());
    if (!key) error = "the password key in the keyring is damaged";
    return key;
  }
  if (!create) {
    error = "the keyring holds no password key";
    return std::nullopt;
  }
  auto key = random_secret_key();
  if (!key) {
    error = "no random bytes for a new password key";
    return std::nullopt;
  }
  std::string text = encode_key(*key);
  gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Velloran password key",
                                               text.c_str(), nullptr, &raw_error, "purpose", purpose, nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored || raw_error) {
    error = raw_error ? take_message(raw_error) : "the keyring refused the password key";
    return std::nullopt;
  }
  return key;
}

}  // namespace velloran::platform::detail
