// The words of the notices about the data files (store/notices.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velloran {

enum class DataFile { Downloads, Settings };

// A file of the data folder found damaged at start-up, and where a copy of it was kept.
struct DamagedFile {
  std::filesystem::path path;
  std::string error;                          // the reader's description of the fault
  std::optional<std::filesystem::path> copy;  // none when the copy could not be made
};

struct NoticeText {
  std::string title;
  std::string text;
};

// `damaged` holds the main file, the backup or both, in the order they were tried; `restored`
// tells whether the backup was then read.
[[nodiscard]] NoticeText damaged_file_notice(DataFile file, const std::vector<DamagedFile>& damaged,
                                             const std::filesystem::path& backup, bool restored);

// A file of the data folder that is there but could not be read at start-up: not a regular file
// (a named pipe, a device), or refused by the system (permissions, an I/O error).
struct UnreadableFile {
  std::filesystem::path path;
  std::error_code error;  // platform::ReadRefusal::NotRegularFile, or the system's error
};

// The list or the settings file could not be read: what it is, what was loaded in its place and
// from where (`restored`: its backup was read), and that this run never writes over it.
[[nodiscard]] NoticeText unreadable_file_notice(DataFile file, const UnreadableFile& unreadable,
                                                const std::filesystem::path& backup, bool restored);

// limit-paused.json (the downloads the download limit paused, resumed at the next start) could
// not be used: `problem` is the reader's description of the fault, or none when `unreadable`
// says why; `copy` is where the damaged file was kept.
[[nodiscard]] NoticeText limit_paused_notice(const std::filesystem::path& path, const std::error_code& unreadable,
                                             const std::string& problem,
                                             const std::optional<std::filesystem::path>& copy);

// A file of the list's journal found at start-up that could not be replayed whole: lines that
// could not be read (skipped, the rest applied), or a file that could not be read at all.
struct JournalTrouble {
  std::filesystem::path path;
  std::size_t skipped_lines = 0;
  std::error_code unreadable;                 // set when nothing of it could be read
  std::optional<std::filesystem::path> kept;  // the damaged file's copy, or where an unreadable one was moved
};
[[nodiscard]] NoticeText journal_trouble_notice(const std::vector<JournalTrouble>& troubles);

// A save of `target` that failed with `error`.
[[nodiscard]] NoticeText save_failure_notice(DataFile file, const std::filesystem::path& target,
                                             const std::string& error);

}  // namespace velloran
