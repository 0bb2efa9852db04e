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
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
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
// Service can answer.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// The calls below are libsecret's blocking ones: they run on the store's fetching thread, never
// on the main thread, and may wait as long as the keyring's prompt stays open.
class SystemKeyring final : public KeyringAccess {
 private:
  // Looks the key up, unlocking its collection when it is locked (which may ask the user). A
  // locked keyring must never pass for one without the key: a new key would replace the one that
  // opens every stored password.
  static KeyringAnswer look_up() {
    KeyringAnswer answer;
    GError* raw_error = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
    if (!service) {
      answer.error = take_message(raw_error);
      return answer;
    }
    GHashTable* attributes = secret_attributes_build(key_schema(), "purpose", purpose, nullptr);
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service.get(), key_schema(), attributes, flags, nullptr, &raw_error);
    g_hash_table_unref(attributes);
    if (raw_error) {
      g_list_free_full(items, g_object_unref);
      answer.error = take_message(raw_error);
      return answer;
    }
    bool locked = false;
    for (GList* entry = items; entry && !answer.key; entry = entry->next) {
      auto* item = static_cast<SecretItem*>(entry->data);
      SecretValue* value = secret_item_get_secret(item);
      if (!value) {
        locked = locked || secret_item_get_locked(item);
        continue;
      }
      if (const gchar* text = secret_value_get_text(value)) answer.key = decode_key(text);
      secret_value_unref(value);
    }
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (answer.key) return answer;
    if (locked) {
      answer.error = "the keyring stays locked";
    } else if (found) {
      answer.error = "the password key in the keyring is damaged";
    } else {
      answer.absent = true;
    }
    return answer;
  }

 public:
  bool reachable() override { return session_bus_known(); }

  KeyringAnswer fetch(bool create) override {
    KeyringAnswer answer = look_up();
    if (!answer.absent || !create) return answer;
    answer.absent = false;
    GError* raw_error = nullptr;
    auto key = random_secret_key();
    if (!key) {
      answer.error = "no random bytes for a new password key";
      return answer;
    }
    std::string text = encode_key(*key);
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Velloran password key",
                                                 text.c_str(), nullptr, &raw_error, "purpose", purpose, nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (!stored || raw_error) {
      OPENSSL_cleanse(key->data(), key->size());
      answer.error = raw_error ? take_message(raw_error) : "the keyring refused the password key";
      return answer;
    }
    answer.key = key;
    OPENSSL_cleanse(key->data(), key->size());
    return answer;
  }
};

}  // namespace

}  // namespace velloran::platform::detail

namespace velloran::platform {

std::shared_ptr<KeyringAccess> system_keyring() {
  static const auto keyring = std::make_shared<detail::SystemKeyring>();
  return keyring;
}

}  // namespace velloran::platform
