// Ending engines that a program before this one left running in a download's work folder, so
// that two engines never write into one folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <vector>

namespace velloran::media {

// This user's processes other than ours whose command line holds "-P" followed by `work_folder`,
// as the engine's does.
[[nodiscard]] std::vector<pid_t> engines_in(const std::filesystem::path& work_folder);

// Kills the process group of each of them (only the process itself when it shares our group).
// Returns how many it found.
std::size_t end_stale_engines(const std::filesystem::path& work_folder);

}  // namespace velloran::media
