// Reading settings.json: the record's reader, then the protected passwords opened.
#include "log/log.h"
#include "platform/data_dir.h"
#include "platform/known_folders.h"
#include "platform/secret_store.h"
#include "settings/settings.h"
#include "settings/settings_reader.h"

namespace velloran {
namespace {

// A password that cannot be opened (a file from another account, a keyring that is gone) is
// left empty: failing the whole file would reset every other setting to its default.
void open_password(std::string& stored, std::string_view whose, platform::SecretStore& secrets) {
  if (!platform::SecretStore::is_protected(stored)) return;  // clear text from an older file
  std::string error;
  if (auto clear = secrets.unprotect(stored, error)) {
    stored = std::move(*clear);
    return;
  }
  stored.clear();
  log::get("velloran_lib::settings")->warn("{} in settings.json cannot be read ({}); it is left empty", whose, error);
}

std::filesystem::path user_data_folder() {
  return platform::resolve_data_dir(platform::current_data_dir_inputs())
      .value_or(platform::home_folder() / ".local" / "share" / platform::kAppFolderName);
}

}  // namespace

json::Result<Settings> deserialize_settings(std::string_view text, platform::SecretStore& secrets) {
  auto result = read_settings_text(text);
  if (!result) return result;
  Settings& s = result.value();
  open_password(s.proxyPass, "the proxy password", secrets);
  for (auto& login : s.siteLogins) open_password(login.password, "the password of the login for " + login.site, secrets);
  return result;
}

std::optional<Settings> parse_settings_json(std::string_view text, std::string& error,
                                            const std::filesystem::path& data_folder) {
  auto result = deserialize_settings(text, platform::secret_store_for(data_folder));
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
