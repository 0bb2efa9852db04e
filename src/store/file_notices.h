// The words of the notices about the data files (store/notices.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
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

// A save of `target` that failed with `error`.
[[nodiscard]] NoticeText save_failure_notice(DataFile file, const std::filesystem::path& target,
                                             const std::string& error);

}  // namespace velloran
