// The guard of a child that must end with this process. A parent-death signal is no use here: it
// follows the thread that started the child, not the process, and reaches only the direct child,
// while the engine's own children (ffmpeg) would run on. And a fork of ours kept as a watcher
// would hold a copy of this whole process, which grows with every page we write while it lives.
//
// So the child is started as "/bin/sh -c <guard> program args…": the shell starts a background
// subshell that reads the lifeline until it ends, and then replaces itself with the program,
// which thus keeps its pid, its group (the group's id is its pid) and its exit status. Nothing is
// ever written to the lifeline, and its write end goes away only with this process, however that
// ends (even by SIGKILL); then the subshell's read sees the end and it kills its group: the
// program and everything it started. When the program ends while we live, the runner ends the
// group itself after reaping it (which takes the subshell along).
#define VELLORAN_PLATFORM_CHILD_PROCESS_INTERNAL
#include "platform/child_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace velloran::platform::detail {
namespace {

// The subshell holds only the lifeline (and /dev/null): it must not keep the child's output
// pipes open. The program is started with the lifeline closed.
constexpr const char* kGuardScript =
    "(read _ <&3; kill -KILL 0) </dev/null >/dev/null 2>&1 & exec 3<&- \"$0\" \"$@\"";

}  // namespace

int lifeline_read_end() {
  // A process forked from ours without an exec holds a copy of both ends, which would keep its
  // guards waiting while we live: it makes a lifeline of its own.
  static std::mutex mutex;
  static pid_t owner = 0;
  static int ends[2] = {-1, -1};
  std::lock_guard lock(mutex);
  if (owner == ::getpid()) return ends[0];
  for (int& fd : ends)
    if (fd >= 0) ::close(std::exchange(fd, -1));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Above the standard streams and the guard's own number, so that putting the child's streams
  // and the lifeline in place never overwrites one still to be moved.
  for (int i = 0; i < 2; ++i) {
    ends[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    ::close(fds[i]);
  }
  if (ends[0] < 0 || ends[1] < 0) {
    const int error = errno;
    for (int& fd : ends)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    errno = error;
    return -1;
  }
  owner = ::getpid();
  return ends[0];
}

std::vector<std::string> guarded_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/sh", "-c", kGuardScript, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace velloran::platform::detail
