#include "store/store.h"

#include <chrono>
#include <functional>
#include <unordered_set>

#include "log/log.h"
#include "settings/proxy_credentials.h"
#include "store/download_id.h"
#include "store/download_read.h"
#include "store/write_atomic.h"

namespace velloran {
namespace {

constexpr std::string_view kLogTarget = "velloran_lib::store";

// The captured-file-type list that older versions used as their default.
constexpr std::string_view kOldCaptureExtensions =
    "3GP 7Z AAC AIF APK ARJ AVI BIN BZ2 CAB DEB DMG EPUB EXE FLAC FLV GZ ISO JAR M4A M4V MKV MOV MP3 MP4 MPEG "
    "MPG MSI MSIX OGG OGV OPUS PDF PKG RAR RPM TAR TGZ TORRENT WAV WEBM WMA WMV XZ ZIP ZST";

// Parses one candidate's text; on failure fills `error` and returns false.
using Parse = std::function<bool(std::string_view text, std::string& error)>;

struct LoadOutcome {
  bool parsed = false;
  bool main_unreadable = false;  // the first candidate exists but could not be read
  std::error_code main_error;    // why
  bool from_backup = false;
  std::vector<DamagedFile> damaged;  // candidates that were read but could not be parsed
};

// Tries `name`, then its backup. A candidate that cannot be parsed is logged and copied aside.
LoadOutcome load_with_backup(platform::FileOps& ops, const std::filesystem::path& dir, std::string_view name,
                             const Parse& parse) {
  const auto log = log::get(kLogTarget);
  LoadOutcome outcome;
  const std::filesystem::path main = dir / std::string(name);
  const std::filesystem::path candidates[] = {main, side_file_path(main, "bak")};
  for (const auto& candidate : candidates) {
    const auto read = ops.read_file(candidate);
    if (read.state == platform::ReadOutcome::State::Failed && candidate == main) {
      // Not the same as a missing file: the list is there but hidden from us, and writing
      // over it would lose it.
      outcome.main_unreadable = true;
      outcome.main_error = read.error;
      log->error("{} exists but cannot be read ({}); leaving it untouched, trying the backup and not saving over it",
                 candidate.string(), read.error.message());
    }
    if (read.state != platform::ReadOutcome::State::Ok) continue;
    std::string error;
    if (parse(read.content, error)) {
      outcome.parsed = true;
      outcome.from_backup = candidate != main;
      return outcome;
    }
    log->error("{} is corrupt ({}); keeping a copy and trying the backup", candidate.string(), error);
    const auto copy = corrupt_copy_path(candidate);
    const bool copied = !ops.copy(candidate, copy);
    outcome.damaged.push_back({candidate, error, copied ? std::optional(copy) : std::nullopt});
  }
  return outcome;
}

// Unicode White_Space code points, for trimming the capture list.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` (valid UTF-8 assumed; a stray byte counts as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size() || b >= 0xF8 || (b >= 0x80 && b < 0xC0)) {
    len = 1;
    return b;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string_view trim_list_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = start;  // one past the last character that is not white space
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 0;
    const bool ws = is_white_space(decode_at(s, i, len));
    i += len;
    if (!ws) end = i;
  }
  return s.substr(start, end - start);
}

// Identifiers name files and folders (a download's temporary folder), so one read from the
// file that is not of the forms we create gets a new one before anything uses it. So does a
// repeat of an id met earlier in the list: every command finds a record by its id, and a
// removal would otherwise take every record that shares it.
void replace_invalid_ids(std::vector<Download>& list) {
  std::unordered_set<std::string> seen;
  seen.reserve(list.size());
  for (Download& d : list) {
    const bool valid = is_valid_download_id(d.id);
    if (valid && seen.insert(d.id).second) continue;
    std::string fresh = new_download_id();
    while (seen.contains(fresh)) fresh = new_download_id();
    if (valid) log::get(kLogTarget)->warn("download \"{}\" repeats the id {}; it is now {}", d.fileName, d.id, fresh);
    else log::get(kLogTarget)->warn("download \"{}\" has an invalid id; it is now {}", d.fileName, fresh);
    d.id = std::move(fresh);
    seen.insert(d.id);
  }
}

}  // namespace

std::string upgrade_capture_extensions(const std::string& value, const std::string& current_default) {
  return trim_list_white_space(value) == kOldCaptureExtensions ? current_default : value;
}

std::shared_ptr<Store> load_store(const std::filesystem::path& data_dir, platform::FileOps& ops) {
  std::vector<Download> list;
  const auto downloads = load_with_backup(ops, data_dir, kDownloadsFileName, [&](std::string_view text, std::string& error) {
    auto parsed = deserialize_download_list(text);
    if (!parsed.ok()) {
      error = parsed.error().to_string();
      return false;
    }
    list = std::move(parsed).value();
    return true;
  });
  // The changes journalled since the list's last full save, unless the list could not be read:
  // its content is unknown, and the journal stays for a run that can read it.
  DownloadList records(std::move(list));
  JournalReplay replay;
  if (!downloads.main_unreadable) {
    replay = replay_journal(data_dir, records, ops);
    if (replay.entries > 0)
      log::get(kLogTarget)->info("{} changes of the list replayed from its journal", replay.entries);
  } else {
    // Only to learn which names there are: this run writes past them and deletes none.
    replay.kept = journal_generations(data_dir);
  }
  std::vector<Download> replayed(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  list = std::move(replayed);
  replace_invalid_ids(list);

  Settings settings = default_settings();
  WaitingPasswords waiting;
  const auto settings_outcome =
      load_with_backup(ops, data_dir, kSettingsFileName, [&](std::string_view text, std::string& error) {
        auto parsed = parse_settings_json(text, error, data_dir, &waiting);
        if (!parsed) return false;
        settings = std::move(*parsed);
        return true;
      });
  // A file written before credentials were kept out of the address holds them there in the
  // clear; the next save writes them protected.
  if (move_proxy_credentials(settings))
    log::get(kLogTarget)->info("the proxy address held a user name and password; they are now kept apart from it");
  settings.captureExtensions =
      upgrade_capture_extensions(settings.captureExtensions, default_settings().captureExtensions);

  auto store = std::make_shared<Store>(data_dir, std::move(list), std::move(settings));
  // A damaged file the user would otherwise never hear of: the list or the settings came from
  // the backup, or start empty, and the damaged copy waits in the data folder.
  const std::pair<DataFile, const LoadOutcome*> outcomes[] = {{DataFile::Downloads, &downloads},
                                                              {DataFile::Settings, &settings_outcome}};
  for (const auto& [file, outcome] : outcomes) {
    const auto main = data_dir / std::string(file == DataFile::Downloads ? kDownloadsFileName : kSettingsFileName);
    const auto backup = side_file_path(main, "bak");
    // One that is there but could not be read at all is told by the desktop side, which also
    // shows it as a notification: this run never saves over it.
    if (outcome->main_unreadable)
      store->unreadableFileNotices.push_back(
          unreadable_file_notice(file, UnreadableFile{main, outcome->main_error}, backup, outcome->from_backup));
    if (outcome->damaged.empty()) continue;
    auto notice = damaged_file_notice(file, outcome->damaged, backup, outcome->from_backup);
    store->notices.post(std::move(notice.title), std::move(notice.text));
  }
  store->downloadsFileUnreadable = downloads.main_unreadable;
  store->settingsFileUnreadable = settings_outcome.main_unreadable;
  store->waitingPasswords = std::move(waiting);
  store->journal.found(replay.generations, replay.kept);
  // A journal that could not be replayed whole: what was loaded may lack changes it held.
  if (!replay.troubles.empty()) {
    auto notice = journal_trouble_notice(replay.troubles);
    store->notices.post(std::move(notice.title), std::move(notice.text));
  }
  store->unfinishedTrash = std::move(replay.trash);
  store->unfinishedDrops = std::move(replay.drop);
  // Folded into the list by the next full save.
  if (replay.entries > 0) store->dirty = true;
  return store;
}

std::filesystem::path part_file_path(const Download& download) {
  std::filesystem::path path = std::filesystem::path(download.dir) / download.fileName;
  path += ".vlpart";
  return path;
}

}  // namespace velloran
