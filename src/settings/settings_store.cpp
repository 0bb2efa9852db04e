#include "settings/settings_store.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "log/log.h"
#include "platform/secret_store.h"
#include "settings/settings_reader.h"
#include "settings/settings_writer.h"
#include "store/write_atomic.h"

namespace velloran {
namespace {

bool holds_clear_password(const Settings& s) {
  const auto clear = [](const std::string& p) { return !p.empty() && !platform::SecretStore::is_protected(p); };
  return clear(s.proxyPass) || std::any_of(s.siteLogins.begin(), s.siteLogins.end(),
                                           [&](const SiteLogin& login) { return clear(login.password); });
}

// Writes `bytes` to the temporary file and moves it onto `path`, replacing it.
std::string replace_file(const std::filesystem::path& path, const std::filesystem::path& staging,
                         std::string_view bytes, platform::FileOps& ops) {
  std::error_code ec;
  const int fd = ops.open_for_write(staging, ec);
  if (fd < 0) return ec.message();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ops.write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)ops.close(fd);
      return n < 0 ? std::error_code(errno, std::generic_category()).message() : "the write accepted no bytes";
    }
    written += static_cast<std::size_t>(n);
  }
  if (auto sync_ec = ops.sync(fd)) {
    (void)ops.close(fd);
    return sync_ec.message();
  }
  if (auto close_ec = ops.close(fd)) return close_ec.message();
  if (auto rename_ec = ops.rename(staging, path)) return rename_ec.message();
  return {};
}

// The first save after an older version wrote clear passwords copies that file to
// settings.bak. Its passwords are protected there too, so no copy keeps them in the clear; a
// password that cannot be protected is dropped from the backup.
void protect_backup(const std::filesystem::path& target, platform::SecretStore& secrets, platform::FileOps& ops) {
  const auto backup = side_file_path(target, "bak");
  auto current = ops.read_file(backup);
  if (current.state != platform::ReadOutcome::State::Ok) return;
  auto parsed = read_settings_text(current.content);
  if (!parsed || !holds_clear_password(parsed.value())) return;
  Settings old = std::move(parsed).value();
  protect_passwords(old, secrets, [] { return std::optional<Settings>(); });
  const std::string error = replace_file(backup, side_file_path(target, "tmp"), settings_file_text(old), ops);
  if (!error.empty()) {
    log::get("velloran_lib::store")
        ->error("saving settings.bak failed: {}; it still holds passwords of an older version unprotected", error);
  }
}

// Opens what waits for the keyring's key and can be opened now. A place the user filled or
// removed meanwhile keeps what the user did, and a proxy password whose proxy or user changed
// meanwhile is dropped. Under saveLock.
void open_waiting(Store& store, platform::SecretStore& secrets) {
  auto& waiting = store.waitingPasswords;
  if (waiting.empty()) return;
  const auto open = [&](const std::string& stored) {
    std::string error;
    return secrets.unprotect(stored, error);
  };
  auto settings = store.settings.write();
  if (!waiting.proxyPass.empty()) {
    if (!settings->proxyPass.empty() || !waiting.proxy_password(*settings)) {
      waiting.proxyPass.clear();
    } else if (auto clear = open(waiting.proxyPass)) {
      settings->proxyPass = std::move(*clear);
      waiting.proxyPass.clear();
    }
  }
  std::erase_if(waiting.siteLogins, [&](const SiteLogin& entry) {
    auto login = std::find_if(settings->siteLogins.begin(), settings->siteLogins.end(), [&](const SiteLogin& l) {
      return l.site == entry.site && l.user == entry.user;
    });
    if (login == settings->siteLogins.end() || !login->password.empty()) return true;
    auto clear = open(entry.password);
    if (!clear) return false;
    login->password = std::move(*clear);
    return true;
  });
}

// The whole save; `while_fetching` says what becomes of a password whose key is on its way.
void save_settings_with(Store& store, platform::FileOps& ops, platform::WhileFetching while_fetching) {
  const auto log = log::get("velloran_lib::store");
  std::lock_guard save(store.saveLock);

  if (store.settingsFileUnreadable) {
    log->error("saving {} failed: {}", kSettingsFileName,
               "the file could not be read at start-up, so it is left untouched until the next start");
    return;
  }

  Settings copy;
  {
    const auto settings = store.settings.read();
    copy = *settings;
  }
  const auto target = store.dataDir / std::string(kSettingsFileName);

  std::string text;
  bool held_back = false;
  try {
    // A password that cannot be protected falls back to what the file on disk holds for it,
    // read only when that happens.
    held_back = protect_passwords(
        copy, platform::secret_store_for(store.dataDir),
        [&]() -> std::optional<Settings> {
          auto current = ops.read_file(target);
          if (current.state != platform::ReadOutcome::State::Ok) return std::nullopt;
          auto parsed = read_settings_text(current.content);
          if (!parsed) return std::nullopt;
          return std::move(parsed).value();
        },
        PasswordSealing{&store.waitingPasswords, while_fetching});
    text = settings_file_text(copy);
  } catch (const std::exception& e) {
    log->error("serialising {} failed: {}", kSettingsFileName, e.what());
    tell_save_failure(store, DataFile::Settings, e.what());
    return;
  }

  const FileError result = write_atomic(target, text, ops);
  if (!result.ok()) {
    store.passwordsHeldBack = store.passwordsHeldBack || held_back;
    if (store.settingsSaveFailures.should_log(result.message))
      log->error("saving {} failed: {}", kSettingsFileName, result.message);
    // The settings in effect now are lost at the next start unless a later save succeeds.
    tell_save_failure(store, DataFile::Settings, result.message);
    return;
  }
  store.passwordsHeldBack = held_back;
  store.settingsSaveFailures.succeeded();
  note_save_success(store, DataFile::Settings);
  // While a password is held back, the backup is left as it is: it may be the only copy of that
  // password on disk, which the save that follows the keyring's answer protects.
  if (!held_back) protect_backup(target, platform::secret_store_for(store.dataDir), ops);
}

}  // namespace

void save_settings(Store& store, platform::FileOps& ops) {
  save_settings_with(store, ops, platform::WhileFetching::hold);
}

void save_held_back_passwords(Store& store, platform::FileOps& ops) {
  {
    std::lock_guard save(store.saveLock);
    if (!store.passwordsHeldBack) return;
  }
  log::get("velloran_lib::store")->info("the keyring has not answered; held-back passwords go to the key file");
  save_settings_with(store, ops, platform::WhileFetching::use_key_file);
}

void await_password_key(const std::shared_ptr<Store>& store, std::function<void()> on_answered) {
  auto& secrets = platform::secret_store_for(store->dataDir);
  const auto settle = [&secrets, on_answered](Store& s) {
    bool resave = false;
    {
      std::lock_guard save(s.saveLock);
      open_waiting(s, secrets);
      resave = s.passwordsHeldBack;
    }
    if (resave && !secrets.fetching()) save_settings(s);
    if (on_answered) on_answered();
  };
  std::weak_ptr<Store> weak = store;
  secrets.on_key_settled([weak, settle] {
    auto s = weak.lock();
    if (!s) return false;
    settle(*s);
    return true;
  });
  // The keyring may have answered before the listener was there.
  if (!secrets.fetching()) settle(*store);
}

}  // namespace velloran
