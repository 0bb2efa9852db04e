// Ending engines that a program before this one left running in a download's work folder, so
// that two engines never write into one folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace velloran::media {

// The mark an engine run carries in its environment (and passes on to the ffmpeg it starts): the
// folder it works in.
[[nodiscard]] std::string engine_mark(const std::filesystem::path& work_folder);

// Ends every process of ours marked for `work_folder` with the group it leads (the engine's holds
// its ffmpeg too) and waits up to 2 s for them to be gone. A process that only names the folder
// (the user's `rsync -P`, `find -P` of it) is not ours and is left alone. Returns how many it
// found. Blocks: it runs on the blocking pool.
std::size_t end_stale_engines(const std::filesystem::path& work_folder);

}  // namespace velloran::media
