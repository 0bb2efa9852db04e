/*
 * Gathers the candidate homes from the system, chooses among them from those inputs alone, and
 * creates the chosen folder.
 */
#include "platform/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/file_ops.h"

namespace velloran::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The empty test must precede the look at the first character. "~/data" is refused too, since
// nothing here expands the tilde.
bool usable(const std::optional<std::string>& dir) { return dir && !dir->empty() && (*dir)[0] == '/'; }

}  // namespace

DataDirInputs current_data_dir_inputs() {
  DataDirInputs in{env("XDG_DATA_HOME"), env("HOME"), std::nullopt};
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit to report, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so both are tested. pw_dir points into
  // `buf`, so it is copied before that goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    in.passwd_home = std::string(result->pw_dir);
  }
  return in;
}

std::optional<std::filesystem::path> resolve_data_dir(const DataDirInputs& inputs) {
  if (usable(inputs.xdg_data_home)) return std::filesystem::path(*inputs.xdg_data_home) / kAppFolderName;
  // With XDG_DATA_HOME "data" and HOME "/home/u", the first is skipped as relative and the result
  // is /home/u/.local/share/Velloran.
  for (const auto* home : {&inputs.home, &inputs.passwd_home}) {
    if (usable(*home)) return std::filesystem::path(**home) / ".local" / "share" / kAppFolderName;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ensure_data_dir(std::string& error) {
  auto dir = resolve_data_dir(current_data_dir_inputs());
  if (!dir) {
    error = "No home folder was found for the data folder (set HOME or XDG_DATA_HOME).";
    return std::nullopt;
  }
  if (const auto ec = system_file_ops().create_directories(*dir)) {
    error = "The data folder " + dir->string() + " could not be created: " + ec.message();
    return std::nullopt;
  }
  return dir;
}

}  // namespace velloran::platform
