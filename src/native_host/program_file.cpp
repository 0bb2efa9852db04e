#include "native_host/program_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace velloran::native_host {

std::optional<std::filesystem::path> program_file(const std::filesystem::path& exe_link) {
  char buffer[4096];
  const ssize_t n = ::readlink(exe_link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer - 1)) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(n));
  // The link still reaches the running file when its name is gone; no name left means replaced.
  struct stat running {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (::stat(exe_link.c_str(), &running) == 0 && running.st_nlink == 0 && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(path.c_str(), X_OK) != 0)
    return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace velloran::native_host
