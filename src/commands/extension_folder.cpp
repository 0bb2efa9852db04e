/*
 * Lists the places where the extension folder may lie, installed place first, and picks the first
 * one that exists.
 */
#include "commands/extension_folder.h"

#include <unistd.h>

#include <string>

namespace velloran::commands {

std::vector<std::filesystem::path> extension_folder_candidates(const std::optional<std::filesystem::path>& program_dir,
                                                               const std::filesystem::path& dev_dir) {
  std::vector<std::filesystem::path> candidates;
  // A program in /usr/bin gives /usr/bin/../share/velloran/extension, which first_extension_folder
  // shortens to /usr/share/velloran/extension.
  if (program_dir) candidates.push_back(*program_dir / ".." / "share" / "velloran" / "extension");
  candidates.push_back(dev_dir / ".." / "extension" / "dist");
  return candidates;
}

std::optional<std::filesystem::path> first_extension_folder(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error code, a missing or unreadable candidate counts as no folder instead of
    // throwing, and the search goes on.
    if (std::filesystem::is_directory(candidate, ec)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> extension_folder_candidates() {
  std::optional<std::filesystem::path> program_dir;
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink writes no terminating zero, so the string is built from the returned length. On
  // failure n is -1 and the program folder stays unset.
  if (n > 0) program_dir = std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
  return extension_folder_candidates(program_dir, VELLORAN_DEV_EXTENSION_DIR);
}

}  // namespace velloran::commands
