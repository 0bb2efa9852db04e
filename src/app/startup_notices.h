// What the user is told at start-up about the data files: a list or settings file that exists
// but could not be read is never saved over in this run, so changes made now would be lost.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velloran::app {

struct Notice {
  std::string title;
  std::string body;
};

// One notice per unreadable file, naming it with its full path.
[[nodiscard]] std::vector<Notice> unreadable_file_notices(const std::filesystem::path& data_dir,
                                                          bool downloads_unreadable, bool settings_unreadable);

}  // namespace velloran::app
