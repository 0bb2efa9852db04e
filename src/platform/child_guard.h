// Starting a child that ends with this process: a small watcher forked from us leads the child's
// process group and ends the whole group once this process is gone, however it ended.
#pragma once

#ifndef VELLORAN_PLATFORM_CHILD_PROCESS_INTERNAL
#error "child_guard.h is internal to the child process runner"
#endif

#include <sys/types.h>

namespace velloran::platform::detail {

struct GuardedStart {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: this process's own
  int stdout_fd = -1;                 // -1: /dev/null
  int stderr_fd = -1;
};

// The watcher's pid, which is also the group's id and stands for the child in every wait and
// kill; -1 with the errno of what failed (the fork, the folder, the exec).
[[nodiscard]] pid_t start_guarded(const GuardedStart& start, int& error);

}  // namespace velloran::platform::detail
