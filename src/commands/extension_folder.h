// Where the unpacked browser extension lies, for users who load it by hand: the installed
// program's resource folder, else the source tree's build of it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace velloran::commands {

// In order: <prefix>/share/velloran/extension for a program in <prefix>/bin (the package's
// layout), then `dev_dir`/../extension/dist (a build tree, any build type). No program folder,
// no first candidate.
[[nodiscard]] std::vector<std::filesystem::path> extension_folder_candidates(
    const std::optional<std::filesystem::path>& program_dir, const std::filesystem::path& dev_dir);

// The first candidate that is a folder (links followed), written without "." and ".." parts.
[[nodiscard]] std::optional<std::filesystem::path> first_extension_folder(const std::vector<std::filesystem::path>& candidates);

// The candidates of the running program: its own folder and the source folder recorded when it
// was built.
[[nodiscard]] std::vector<std::filesystem::path> extension_folder_candidates();

}  // namespace velloran::commands
