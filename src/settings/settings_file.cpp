// Reading settings.json: the record's reader, then the protected passwords opened.
#include <utility>

#include "log/log.h"
#include "platform/data_dir.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"
#include "settings/settings.h"
#include "settings/settings_reader.h"

namespace velloran {
namespace {

// A password that cannot be opened (a file from another account, a keyring that is gone) is
// left empty: failing the whole file would reset every other setting to its default. One whose
// key the keyring has not handed over yet is moved to `waiting` when the caller keeps it; true then.
bool open_password(std::string& stored, std::string_view whose, platform::SecretStore& secrets, bool keep_waiting) {
  if (!platform::SecretStore::is_protected(stored)) return false;  // clear text from an older file
  std::string error;
  bool waiting = false;
  if (auto clear = secrets.unprotect(stored, error, &waiting)) {
    stored = std::move(*clear);
    return false;
  }
  if (waiting && keep_waiting) {
    log::get("velloran_lib::settings")->info("{} in settings.json waits for the keyring", whose);
    return true;
  }
  stored.clear();
  log::get("velloran_lib::settings")->warn("{} in settings.json cannot be read ({}); it is left empty", whose, error);
  return false;
}

std::filesystem::path user_data_folder() {
  return platform::resolve_data_dir(platform::current_data_dir_inputs())
      .value_or(platform::home_folder() / ".local" / "share" / platform::kAppFolderName);
}

}  // namespace

ProxyLogin ProxyLogin::of(const Settings& settings) {
  return {settings.proxyMode.empty() ? "manual" : settings.proxyMode, std::string(strip_white_space(settings.proxy)),
          settings.proxyUser};
}

const std::string* WaitingPasswords::proxy_password(const Settings& settings) const {
  if (proxyPass.empty() || ProxyLogin::of(settings) != proxyLogin) return nullptr;
  return &proxyPass;
}

const std::string* WaitingPasswords::login(const std::string& site, const std::string& user) const {
  for (const auto& entry : siteLogins) {
    if (entry.site == site && entry.user == user) return &entry.password;
  }
  return nullptr;
}

json::Result<Settings> deserialize_settings(std::string_view text, platform::SecretStore& secrets,
                                            WaitingPasswords* waiting) {
  auto result = read_settings_text(text);
  if (!result) return result;
  Settings& s = result.value();
  WaitingPasswords found;
  if (open_password(s.proxyPass, "the proxy password", secrets, waiting != nullptr)) {
    found.proxyPass = std::exchange(s.proxyPass, std::string());
    found.proxyLogin = ProxyLogin::of(s);
  }
  for (auto& login : s.siteLogins) {
    if (open_password(login.password, "the password of the login for " + login.site, secrets, waiting != nullptr)) {
      found.siteLogins.push_back({login.site, login.user, std::exchange(login.password, std::string())});
    }
  }
  if (waiting) *waiting = std::move(found);
  return result;
}

std::optional<Settings> parse_settings_json(std::string_view text, std::string& error,
                                            const std::filesystem::path& data_folder, WaitingPasswords* waiting) {
  auto result = deserialize_settings(text, platform::secret_store_for(data_folder), waiting);
  if (!result) {
    error = result.error().to_string();
    return std::nullopt;
  }
  return std::move(result).value();
}

std::optional<Settings> parse_settings_json(std::string_view text, std::string& error) {
  return parse_settings_json(text, error, user_data_folder());
}

}  // namespace velloran
