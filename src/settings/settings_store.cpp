#include "settings/settings_store.h"

#include <exception>
#include <string>

#include "log/log.h"
#include "platform/secret_store.h"
#include "settings/settings_reader.h"
#include "settings/settings_writer.h"
#include "store/write_atomic.h"

namespace velloran {

void save_settings(Store& store, platform::FileOps& ops) {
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
  try {
    // A password that cannot be protected falls back to what the file on disk holds for it,
    // read only when that happens.
    protect_passwords(copy, platform::secret_store_for(store.dataDir), [&]() -> std::optional<Settings> {
      auto current = ops.read_file(target);
      if (current.state != platform::ReadOutcome::State::Ok) return std::nullopt;
      auto parsed = read_settings_text(current.content);
      if (!parsed) return std::nullopt;
      return std::move(parsed).value();
    });
    text = settings_file_text(copy);
  } catch (const std::exception& e) {
    log->error("serialising {} failed: {}", kSettingsFileName, e.what());
    return;
  }

  const FileError result = write_atomic(target, text, ops);
  if (!result.ok()) log->error("saving {} failed: {}", kSettingsFileName, result.message);
}

}  // namespace velloran
