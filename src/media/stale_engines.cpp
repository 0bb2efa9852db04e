#include "media/stale_engines.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "media/media_log.h"

namespace velloran::media {
namespace {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process group of `pid` from its stat line; -1 when it cannot be read.
pid_t group_of(pid_t pid) {
  const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  long parent = 0, group = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &group) != 3 || state == 'Z') return -1;
  return static_cast<pid_t>(group);
}

}  // namespace

std::vector<pid_t> engines_in(const std::filesystem::path& work_folder) {
  std::vector<pid_t> found;
  const std::string wanted = work_folder.lexically_normal().string();
  if (wanted.empty()) return found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    const auto cmdline = slurp(it->path() / "cmdline");
    std::string_view previous;
    for (std::size_t at = 0; at < cmdline.size();) {
      auto stop = cmdline.find('\0', at);
      if (stop == std::string::npos) stop = cmdline.size();
      const auto arg = std::string_view(cmdline).substr(at, stop - at);
      if (previous == "-P" && arg == wanted) {
        found.push_back(pid);
        break;
      }
      previous = arg;
      at = stop + 1;
    }
  }
  return found;
}

std::size_t end_stale_engines(const std::filesystem::path& work_folder) {
  const auto stale = engines_in(work_folder);
  for (const pid_t pid : stale) {
    const pid_t group = group_of(pid);
    media_log::logger()->warn("ending an engine left running in {} (pid {})", work_folder.string(), pid);
    // The engine's group holds its ffmpeg too; never our own group.
    if (group > 1 && group != ::getpgrp()) {
      ::killpg(group, SIGKILL);
    } else {
      ::kill(pid, SIGKILL);
    }
  }
  return stale.size();
}

}  // namespace velloran::media
