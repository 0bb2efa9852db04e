#include "store/store.h"

#include <exception>
#include <string>

#include "log/log.h"
#include "store/download_write.h"
#include "store/write_atomic.h"

namespace velloran {

void tell_save_failure(Store& store, DataFile file, const std::string& error) {
  bool& told = file == DataFile::Downloads ? store.downloadsSaveFailureTold : store.settingsSaveFailureTold;
  if (told) return;
  told = true;
  const auto name = file == DataFile::Downloads ? kDownloadsFileName : kSettingsFileName;
  auto notice = save_failure_notice(file, store.dataDir / std::string(name), error);
  store.notices.post(std::move(notice.title), std::move(notice.text));
}

void note_save_success(Store& store, DataFile file) {
  (file == DataFile::Downloads ? store.downloadsSaveFailureTold : store.settingsSaveFailureTold) = false;
}

void persist_downloads(Store& store, platform::FileOps& ops) {
  const auto log = log::get("velloran_lib::store");
  std::lock_guard save(store.saveLock);
  store.dirty = false;

  if (store.downloadsFileUnreadable) {
    if (!store.unreadableSaveLogged.exchange(true)) {
      log->error("saving {} failed: {}", kDownloadsFileName,
                 "the file could not be read at start-up, so it is left untouched until the next start");
    }
    return;
  }

  std::string buffer;
  try {
    // Written under the read lock rather than from a copy: copying ten thousand records costs
    // about as long as writing them, and leaves as many freed blocks in the allocator.
    const auto list = store.downloads.read();
    // Growing a multi-megabyte string step by step costs more than writing it; records run
    // to about 1-2 KiB each in the indented layout.
    buffer.reserve(list->size() * 2048 + 16);
    serialize_download_list(*list, buffer);
  } catch (const std::exception& e) {
    log->error("serialising {} failed: {}", kDownloadsFileName, e.what());
    tell_save_failure(store, DataFile::Downloads, e.what());
    store.dirty = true;
    return;
  }

  const FileError result = write_atomic(store.dataDir / std::string(kDownloadsFileName), buffer, ops);
  if (!result.ok()) {
    // Every checkpoint tries again while the folder stays unwritable: the log hears of the
    // first failure, of a change of error, and otherwise once a minute.
    if (store.downloadsSaveFailures.should_log(result.message)) {
      if (const int skipped = store.downloadsSaveFailures.passed_over(); skipped > 0) {
        log->error("saving {} failed: {} ({} more failures since the last report)", kDownloadsFileName,
                   result.message, skipped);
      } else {
        log->error("saving {} failed: {}", kDownloadsFileName, result.message);
      }
    }
    tell_save_failure(store, DataFile::Downloads, result.message);
    // Mark the list again so the next checkpoint retries instead of leaving the file stale.
    store.dirty = true;
    return;
  }
  store.downloadsSaveFailures.succeeded();
  note_save_success(store, DataFile::Downloads);
}

}  // namespace velloran
