// What a test sees of processes from outside: the members of a process group, and what each
// descriptor of a process names.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process_table.h"

namespace velloran::testing {

// The live processes (not zombies) of process group `group`, in order.
inline std::vector<pid_t> members_of_group(pid_t group) {
  std::vector<pid_t> found;
  for (const pid_t pid : platform::processes_of_this_user()) {
    const auto stat = platform::read_process_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z') found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// What each descriptor of `pid` names ("socket:[…]", "pipe:[…]", a path).
inline std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    found[std::stoi(it->path().filename().string())] = std::filesystem::read_symlink(it->path(), e).string();
  }
  return found;
}

}  // namespace velloran::testing
