// The Store: the data folder, the download list and the settings with their locks, the list's
// dirty flag and the lock that keeps two saves from running at once; loading it at start-up
// and saving the list.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <unordered_map>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/file_ops.h"
#include "settings/settings.h"
#include "store/download.h"
#include "store/download_list.h"
#include "store/failure_log.h"
#include "store/held_changes.h"
#include "store/list_journal.h"
#include "store/file_notices.h"
#include "store/notices.h"
#include "store/locked.h"

namespace velloran {

inline constexpr std::string_view kDownloadsFileName = "downloads.json";
inline constexpr std::string_view kSettingsFileName = "settings.json";

// What the last full save read of the list: a copy of every record, brought up to date a part
// at a time, each part under a hold of the list's read lock of its own, and only where a record
// differs from it; the text is then written with no lock held. So a command that changes the
// list waits at most for the comparison of one part, never for the serialiser or the whole
// list. Reading in parts is sound because records never move within the list: new ones go in
// at its front and removed ones leave it, so between two parts the last record read is found
// again and the rest follow it, while a record added meanwhile (missed) or removed after it was
// read is in the journal's next file, which the list on disk is replayed with. A change taken
// back (a removal, an add or an edit that could not be saved) is in no such file: after one, the
// pass reads the list again from its first record. Used under saveLock only.
struct ListSnapshot {
  struct Entry {
    Download record;
    std::uint64_t pass = 0;  // the last pass that found it in the list
  };
  std::unordered_map<std::string, Entry> byId;
  // The list's order as this pass read it so far; into byId and `repeated`.
  std::vector<const Download*> order;
  // Records whose id an earlier record of the same list has (ids are made unique at load).
  std::deque<Download> repeated;
  std::uint64_t pass = 0;

  // Starts reading the list anew.
  void begin();
  // Reads up to `count` more records of `list`, whose guard's writes() is `writes` and whose
  // Store::putBacks is `put_backs`, from where the last call stopped; under the list's read
  // lock. False once the list is read to its end.
  bool read_some(const DownloadList& list, std::uint64_t writes, std::size_t count, std::uint64_t put_backs = 0);
  // Drops the records this pass did not find; called with no lock held.
  void prune();

 private:
  std::size_t cursor_ = 0;
  std::size_t size_ = 0;     // the list's length at the last call
  std::uint64_t writes_ = 0;  // its writes() then
  std::uint64_t put_backs_ = 0;
};

struct Store {
  Store(std::filesystem::path data_dir, DownloadList list, Settings loaded_settings)
      : dataDir(std::move(data_dir)), downloads(std::move(list)), settings(std::move(loaded_settings)) {}

  // Where downloads.json and settings.json live; never changes.
  const std::filesystem::path dataDir;
  // Newest record first. Lock order: saveLock, then downloads, never the other way round.
  Locked<DownloadList> downloads;
  Locked<Settings> settings;
  // Set after every change of the list; cleared by a save as it starts.
  std::atomic<bool> dirty{false};
  // Held for the whole of a list or settings save.
  std::mutex saveLock;
  // The list's saves, numbered as they begin, and the changes held back from the list until one
  // has written them (held_changes.h).
  ListSaves saves;
  HeldChanges held;
  // Changes of single records made durable between full saves (list_journal.h).
  ListJournal journal{dataDir};
  // The list as the last full save read it; under saveLock.
  ListSnapshot saveSnapshot;
  // Run by a full save between two parts of its reading, holding saveLock and no lock of the
  // list: where a test holds a save mid-pass. Set under saveLock; empty otherwise.
  std::function<void()> betweenSaveParts;
  // How many changes of the list were taken back, their commit having failed (a removed record
  // put back where it stood, an added one withdrawn, an edit undone): none is in a journal file,
  // so a save that read the list before one reads it again. Changed under the list's write lock.
  std::uint64_t putBacks = 0;
  // Where a record was last found by its id (record_position), since a command looks for the
  // same record several times and a long list costs a walk each time; every use checks it.
  struct PlaceHint {
    std::mutex mutex;
    std::string id;
    std::size_t at = 0;
  } placeHint;
  // Files of removals a crash may have cut short, found in the journal at load: the manager
  // finishes them at start.
  std::vector<RemovedFile> unfinishedTrash;
  std::vector<std::filesystem::path> unfinishedDrops;

  // The file existed at start-up but could not be read (permissions, I/O error). Its content is
  // unknown, so this run never writes over it. Set by load_store only.
  bool downloadsFileUnreadable = false;
  bool settingsFileUnreadable = false;
  // The refused list save has been logged once.
  std::atomic<bool> unreadableSaveLogged{false};
  // Failed saves of each file, logged at the first failure, a change of error and then at most
  // once a minute. Used under saveLock.
  FailureLog downloadsSaveFailures;
  FailureLog settingsSaveFailures;
  // Passwords of settings.json that wait for the keyring's key, and whether the last save had to
  // leave a password out of the file for the same reason (settings/settings_store.h). Used under
  // saveLock.
  WaitingPasswords waitingPasswords;
  bool passwordsHeldBack = false;
  // What the user is told about the files (a damaged file at load, a failed save).
  NoticeBoard notices;
  // A file that was there at start-up but could not be read (downloadsFileUnreadable,
  // settingsFileUnreadable): what was loaded instead, and that this run leaves it alone. Set by
  // load_store; the desktop side shows these at once and posts them on `notices`.
  std::vector<NoticeText> unreadableFileNotices;
  // A failed save of the file has been told; the next success clears it. Used under saveLock.
  bool downloadsSaveFailureTold = false;
  bool settingsSaveFailureTold = false;
};

// Where the record `id` stands in `list`, the list held under a guard of store.downloads; none
// when it is not there. Looked for first where it was last found and around it (adds at the
// front and removals push it a little), then in the whole list.
[[nodiscard]] std::optional<std::size_t> record_position(Store& store, const DownloadList& list, std::string_view id);

// The user hears of a failed save of `file` once, and again only after a save of it has
// succeeded since. Both are called holding saveLock.
void tell_save_failure(Store& store, DataFile file, const std::string& error);
void note_save_success(Store& store, DataFile file);

// Builds the Store from downloads.json and settings.json in `data_dir`, falling back to each
// file's backup and keeping a copy of a file that cannot be parsed. Never fails.
[[nodiscard]] std::shared_ptr<Store> load_store(const std::filesystem::path& data_dir,
                                                platform::FileOps& ops = platform::system_file_ops());

// Writes the whole list to downloads.json, with the held changes made in what it writes. Takes
// saveLock, then the list's read lock only to copy it; failures are logged, never returned, and
// leave the list marked dirty.
void persist_downloads(Store& store, platform::FileOps& ops = platform::system_file_ops());

// Returns once every change put in the journal before the call is on disk (none), or its write
// failed (the failure's text; logged, and the list is marked for the next full save): for an
// answer that promises what it answers, such as an add. Callers that come together share one
// write. Blocks.
std::optional<std::string> persist_downloads_now(Store& store);

// Puts `record` as it now is, with the changes held for it made, in the journal: called holding
// the list's lock (read or write), so that the journal keeps the order in which the list
// changed. The reading to pass to commit_journal.
[[nodiscard]] std::uint64_t journal_record(Store& store, const Download& record);
// Puts the removal of a record in the journal, with the finished file that goes to the trash (and
// what that file is, file_identity) and the part file that is deleted with it; called holding the
// list's write lock, as the record leaves the list.
[[nodiscard]] std::uint64_t journal_removal(Store& store, const std::string& id, std::optional<std::string> trash,
                                            std::optional<std::string> drop,
                                            std::optional<FileIdentity> trash_identity = std::nullopt);
// Returns once a commit that holds what was journalled with `after` has ended (none), or the
// write that held it failed: the failure's text, for an answer that says the change was not
// kept (logged, and the list is marked for the next full save). Blocks.
std::optional<std::string> commit_journal(Store& store, std::uint64_t after);

// Holds `change` of the record `id` back from the list until a commit has written it, and puts
// the record with the change made in the journal; the ticket says which commits hold it
// (HeldTicket).
[[nodiscard]] HeldTicket hold_change(Store& store, std::string id, std::function<bool(Download&)> change);

// Makes a held change in the list, once a save numbered above ticket.after has ended: the
// record as changed, or none when it is gone or the change changed nothing. The list is not
// marked dirty for it: the save wrote it already, and a failed save left the list marked.
// `changed` is told, under the list's write guard (its writes()), of the record before and after
// (also when the change changed nothing).
[[nodiscard]] std::optional<Download> make_held_change(
    Store& store, const HeldTicket& ticket,
    const std::function<void(std::uint64_t writes, const Download& before, const Download& after)>& changed = {});

// The part file of an unfinished HTTP download: dir/fileName with ".vlpart" appended.
[[nodiscard]] std::filesystem::path part_file_path(const Download& download);

// Replaces a captured-file-type list that still holds the old default (white space at its
// ends aside) by `current_default`; any other value is returned unchanged.
[[nodiscard]] std::string upgrade_capture_extensions(const std::string& value, const std::string& current_default);

}  // namespace velloran
