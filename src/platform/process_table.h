// The system's table of processes as /proc shows it: a process's state and group, this user's
// processes, and what a process's environment holds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velloran::platform {

struct ProcessStat {
  char state = '?';  // 'R', 'S', 'D', 'Z'…
  pid_t parent = 0;
  pid_t group = 0;
};

// A line of /proc/<pid>/stat: "<pid> (<name>) <state> <parent> <group> …", where the name may
// itself hold blanks and ") ". Nothing when the line is not of that form.
[[nodiscard]] std::optional<ProcessStat> parse_process_stat(std::string_view line);

// The stat of `pid`, or of the thread whose stat file is `stat_file`; nothing when it is gone.
[[nodiscard]] std::optional<ProcessStat> read_process_stat(pid_t pid);
[[nodiscard]] std::optional<ProcessStat> read_process_stat(const std::filesystem::path& stat_file);

// The processes this user owns, this one left out.
[[nodiscard]] std::vector<pid_t> processes_of_this_user();

// A pidfd for `pid` (close-on-exec), which names that process whatever later takes its number;
// -1 with errno set (ENOSYS on a kernel without them).
[[nodiscard]] int open_pidfd(pid_t pid);

// True when the environment `pid` was started with holds exactly `entry` ("NAME=value"). Only the
// process's owner can read it. Reading another process's memory may wait: not on the task runtime.
[[nodiscard]] bool environment_holds(pid_t pid, std::string_view entry);

}  // namespace velloran::platform
