// The watcher of a guarded child. A parent-death signal is no use here: it follows the thread
// that forked, not the process, and reaches only the direct child, while the engine's own
// children (ffmpeg) would run on. So the child's group gets a leader of ours instead: a fork of
// this process that holds the read end of a pipe whose write end only this process keeps. When
// this process ends, even by SIGKILL, the kernel closes that end, the watcher sees the pipe hang
// up and kills its group. It exits with its child's status, so callers see the child's end.
//
// Between fork and exit the watcher runs only async-signal-safe system calls: the parent has
// other threads, whose locks a fork copies in whatever state they were.
#define VELLORAN_PLATFORM_CHILD_PROCESS_INTERNAL
#include "platform/child_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <utility>

namespace velloran::platform::detail {
namespace {

// The read end of the process's lifeline. Its write end is opened once and never closed nor
// written: it goes away only with the process. Both ends are close-on-exec, so no program this
// process starts holds them; the watchers keep a copy of the read end alone. A process forked
// from ours without an exec has a copy of both, which would keep its watchers waiting while we
// live: it makes a lifeline of its own.
int lifeline() {
  static std::mutex mutex;
  static pid_t owner = 0;
  static int ends[2] = {-1, -1};
  std::lock_guard lock(mutex);
  if (owner != ::getpid()) {
    for (int& fd : ends)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ends[0] = ends[1] = -1;
      return -1;
    }
    owner = ::getpid();
  }
  return ends[0];
}

[[noreturn]] void fail(int report_fd, int error) {
  const auto ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

void close_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  rlimit limit{};
  const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : 65536;
  for (long fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
}

int watcher_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The watcher's fds: 0-2 the child's standard streams until it is started, 3 the lifeline, 4 the
// report pipe (an errno, or nothing once the exec succeeded), 5 /dev/null.
constexpr int kLifeline = 3;
constexpr int kReport = 4;
constexpr int kNull = 5;

[[noreturn]] void watch(const GuardedStart& s, int life, int report, int null_fd) {
  // Default handling of every signal: this process's handlers belong to its threads and loops.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "velloran-guard", 0, 0, 0);

  // Everything to a place of its own above the standard streams first, so that no dup2 below
  // overwrites a descriptor still to be moved.
  const int a = ::fcntl(life, F_DUPFD, 10);
  const int b = ::fcntl(report, F_DUPFD, 10);
  const int n = ::fcntl(null_fd, F_DUPFD, 10);
  const int o = s.stdout_fd >= 0 ? ::fcntl(s.stdout_fd, F_DUPFD, 10) : n;
  const int e = s.stderr_fd >= 0 ? ::fcntl(s.stderr_fd, F_DUPFD, 10) : n;
  if (b < 0) ::_exit(127);
  if (a < 0 || n < 0 || o < 0 || e < 0) fail(b, errno);
  if (::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::dup2(a, kLifeline) < 0 ||
      ::dup2(b, kReport) < 0 || ::dup2(n, kNull) < 0)
    fail(b, errno);
  close_from(kNull + 1);
  for (int fd : {kLifeline, kReport, kNull}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (s.working_dir && ::chdir(s.working_dir) != 0) fail(kReport, errno);

  const pid_t child = ::fork();
  if (child < 0) fail(kReport, errno);
  if (child == 0) {
    ::execve(s.program, s.argv, s.envp);
    fail(kReport, errno);
  }
  // The watcher keeps none of the child's streams, so their readers see them end with the child.
  ::dup2(kNull, 0);
  ::dup2(kNull, 1);
  ::dup2(kNull, 2);
  ::close(kReport);
  ::close(kNull);

  const int exit_fd = watcher_pidfd(child);
  for (;;) {
    pollfd fds[2] = {{kLifeline, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int rc = ::poll(fds, exit_fd >= 0 ? 2 : 1, exit_fd >= 0 ? -1 : 50);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && fds[0].revents != 0) break;  // the process that started us is gone
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    if (r < 0 && errno != EINTR) break;
  }
  ::killpg(0, SIGKILL);
  ::_exit(137);
}

}  // namespace

pid_t start_guarded(const GuardedStart& s, int& error) {
  const int life = lifeline();
  if (life < 0) {
    error = errno;
    return -1;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  const pid_t watcher = ::fork();
  if (watcher == 0) watch(s, life, report[1], null_fd);
  const int fork_error = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (watcher < 0) {
    ::close(report[0]);
    error = fork_error;
    return -1;
  }
  // Also here: a kill of the group must find it even before the watcher has run.
  ::setpgid(watcher, watcher);
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {
    }
    error = child_error;
    return -1;
  }
  return watcher;
}

}  // namespace velloran::platform::detail
