// Which downloads the download limit paused, kept in the data folder across a restart: a start
// begins a new period, so they go on at the next start instead of staying paused for good.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "store/notices.h"

namespace velloran {

// "limit-paused.json" in the data folder: a JSON array of download ids.
[[nodiscard]] std::filesystem::path limit_paused_path(const std::filesystem::path& data_dir);

// Replaces what is remembered by `ids` (written atomically); an empty list removes the file.
// False when the file could not be written (the reason is logged).
bool remember_limit_paused(const std::filesystem::path& data_dir, const std::vector<std::string>& ids);

// What the last run remembered, then forgets it. Nothing when the file is missing, and nothing
// either when it cannot be read or is damaged: the user is told so on `notices` (a damaged file
// is kept aside first, as the list's is; a pipe or a device in its place is left alone).
[[nodiscard]] std::vector<std::string> take_limit_paused(const std::filesystem::path& data_dir, NoticeBoard& notices,
                                                         platform::FileOps& ops = platform::system_file_ops());

}  // namespace velloran
