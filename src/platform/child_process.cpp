/*
 * Starts a program in a process group of its own and reads, awaits and kills it by way of that
 * group. spawn returns an object that owns the pid and the pipes' read ends; wait then drains both
 * pipes and collects the exit, or a caller does the same piecewise with release_pipe, try_reap and
 * kill_group. The reaped flag ties these together: once it is set the pid may be reused, so
 * neither kill_group nor reap touches it again. end_marked_processes needs no such object and
 * finds its targets by a variable in their environment.
 */
#include "platform/child_process.h"
#include "platform/child_lines.h"
#include "platform/process_table.h"
#include "platform/spawn_setup.h"
#define VELLORAN_PLATFORM_CHILD_PROCESS_INTERNAL
#include "platform/child_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace velloran::platform {

namespace {

// An end that is -1 is not held, so the error paths can close all four ends whichever pipes were
// made.
struct Pipe {
  int read = -1;
  int write = -1;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps another child, started at the same moment, from inheriting a write end and
  // holding back this pipe's end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A byte that starts no valid sequence becomes one U+FFFD and the scan resumes at the very next
// byte. The cut-off pair E2 82 therefore gives two replacements, and valid text after a bad byte
// is kept.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // C0 and C1 could start only overlong forms and F5 upwards only values past U+10FFFF. They
    // keep len at 0, as do stray continuation bytes, and are replaced below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = 0;
    if (ok) {
      // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
      // For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
      // The minimum refuses overlong forms such as E0 80 80, which decodes to 0 where three bytes
      // must reach 0x800. Surrogates are refused too.
      ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and never looked up in PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // An empty PATH entry is skipped rather than read as the current folder.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    // Folders usually carry execute permission too, so access alone would accept a folder of that
    // name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::optional<ChildProcess> ChildProcess::spawn(const ChildCommand& command, std::string& error) {
  const auto program = find_program(command.program);
  if (!program) {
    error = std::strerror(ENOENT);
    return std::nullopt;
  }
  Pipe out, err;
  if (command.capture_output && (!make_pipe(out) || !make_pipe(err))) {
    // The error text is taken before the closes, which may change errno.
    error = std::strerror(errno);
    close_fd(out.read), close_fd(out.write), close_fd(err.read), close_fd(err.write);
    return std::nullopt;
  }
  SpawnSetup setup;
  setup.null_at(0);
  if (command.capture_output) {
    setup.place(out.write, 1);
    setup.place(err.write, 2);
  } else {
    setup.null_at(1);
    setup.null_at(2);
  }
  // Its own group, so that killing the group ends everything it started.
  setup.own_group();
  if (command.working_dir) setup.working_dir(command.working_dir->c_str());

  // The child gets our environment without the names in extra_env and unset_env, then extra_env is
  // appended. A name in both lists therefore ends up set.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto is = [&](std::string_view k) {
      // The length test keeps the index in range, and the '=' test keeps PATH from matching
      // PATHX=1.
      return entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=';
    };
    bool replaced = false;
    for (const auto& [k, v] : command.extra_env)
      if (is(k)) replaced = true;
    for (const auto& k : command.unset_env)
      if (is(k)) replaced = true;
    // A mark we were started with ourselves is dropped even when this command sets none, so it
    // does not pass on to the child.
    if (is(kChildMarkVariable)) replaced = true;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : command.extra_env) env_store.push_back(k + "=" + v);
  if (command.mark) env_store.push_back(std::string(kChildMarkVariable) + "=" + *command.mark);
  // These pointers lead into env_store's strings, so env_store must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_store{*program};
  for (const auto& a : command.args) arg_store.push_back(a);
  if (command.ends_with_parent) {
    // The lifeline belongs to the whole process and serves later children as well, so no path here
    // closes it.
    const int lifeline = detail::lifeline_read_end();
    if (lifeline < 0) {
      error = std::strerror(errno);
      close_fd(out.read), close_fd(out.write), close_fd(err.read), close_fd(err.write);
      return std::nullopt;
    }
    // After the standard streams, whose pipe ends may have this number now.
    setup.place(lifeline, detail::kLifelineFd);
    arg_store = detail::guarded_argv(*program, command.args);
  }
  // Built only now because the guard replaces arg_store as a whole, which would leave earlier
  // pointers dangling.
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const std::string& started = command.ends_with_parent ? arg_store.front() : *program;
  const int rc = setup.spawn(pid, started.c_str(), argv.data(), envp.data());
  // Our copies of the write ends must go whether or not the start worked: while we held one,
  // reading would never reach end of file.
  close_fd(out.write);
  close_fd(err.write);
  // The error number comes back as the return value, not in errno.
  if (rc != 0) {
    error = std::strerror(rc);
    close_fd(out.read);
    close_fd(err.read);
    return std::nullopt;
  }
  ChildProcess p;
  p.child = pid;
  p.guarded = command.ends_with_parent;
  p.out_fd = out.read;
  p.err_fd = err.read;
  return p;
}

// The source is left with no pid, no pipes and reaped set, so its destructor does nothing to the
// child that moved.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : child(std::exchange(o.child, -1)),
      out_fd(std::exchange(o.out_fd, -1)),
      err_fd(std::exchange(o.err_fd, -1)),
      reaped(std::exchange(o.reaped, true)),
      guarded(std::exchange(o.guarded, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    child = std::exchange(o.child, -1);
    out_fd = std::exchange(o.out_fd, -1);
    err_fd = std::exchange(o.err_fd, -1);
    reaped = std::exchange(o.reaped, true);
    guarded = std::exchange(o.guarded, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_pipes();
  // The kill comes before the blocking reap, which would otherwise last as long as the child cares
  // to run. Reaping also leaves no zombie behind.
  if (child > 0 && !reaped) {
    kill_group();
    ChildResult ignored;
    reap(0, ignored);
  }
}

void ChildProcess::close_pipes() {
  close_fd(out_fd);
  close_fd(err_fd);
}

// The caller owns the descriptor from here on and must close it. The member becomes -1, so wait
// and close_pipes pass over it, and a second call returns -1.
int ChildProcess::release_pipe(ChildStream stream) {
  return std::exchange(stream == ChildStream::out ? out_fd : err_fd, -1);
}

bool ChildProcess::try_reap(ChildResult& result) { return reap(WNOHANG, result); }

void ChildProcess::kill_group() {
  // Until it is reaped, even an exited child keeps its pid reserved, so the signal cannot reach a
  // stranger's group.
  if (child > 0 && !reaped) ::killpg(child, SIGKILL);
}

// Returns false only while the child still runs, which takes WNOHANG in flags; with 0 it blocks
// until the exit. True means there is nothing left to wait for, also on a repeated call, which
// leaves result as it was.
bool ChildProcess::reap(int flags, ChildResult& result) {
  if (reaped || child <= 0) return true;
  if (guarded) {
    // The guard lives on in the group after the child: it is ended with whatever else is left
    // there once the child has exited, while its zombie still holds the group's id.
    siginfo_t info{};
    int w;
    do {
      // WNOWAIT reports the exit but leaves the zombie for waitpid below, which is what keeps the
      // group's id reserved during the kill.
      w = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | (flags & WNOHANG));
    } while (w < 0 && errno == EINTR);
    // With WNOHANG a child that still runs also gives 0, and only the zero si_pid tells the two
    // cases apart.
    if (w == 0 && info.si_pid == 0) return false;
    ::killpg(child, SIGKILL);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // Set on failure as well, for instance when the child was already collected elsewhere. The
  // result then has neither exit code nor signal, but callers that loop on reap still come to an
  // end.
  reaped = true;
  if (r > 0) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return true;
}

// Works in two phases under one deadline: first both pipes are read until they end, then the exit
// is polled. Reading comes first because a child blocked on a full pipe would never exit.
ChildResult ChildProcess::wait(std::optional<Clock::time_point> deadline, const LineHandler& on_line) {
  ChildResult result;
  result.started = true;
  ChildLineBuffer out_lines, err_lines;
  char buffer[16384];
  auto remaining_ms = [&]() -> int {
    // A negative timeout makes poll wait without limit. Otherwise the rest is rounded down to
    // whole milliseconds, so 0.4 ms left counts as none, and capped to fit an int.
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    const int timeout = remaining_ms();
    if (deadline && timeout == 0) break;
    const int rc = ::poll(fds, n, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A closed pipe is left out of fds, so the index does not say which stream this is; the
      // descriptor does. The reference lets close_fd clear the member itself, which ends the outer
      // loop once both are -1.
      int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
      const auto stream = fds[i].fd == out_fd ? ChildStream::out : ChildStream::err;
      auto& lines = stream == ChildStream::out ? out_lines : err_lines;
      const auto got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), stream, on_line);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        lines.finish(stream, on_line);
        close_fd(fd);
      }
    }
  }
  // Hands on an unfinished last line when the loop stopped early. A stream that ended normally has
  // nothing pending any more, so no line comes twice.
  out_lines.finish(ChildStream::out, on_line);
  err_lines.finish(ChildStream::err, on_line);
  // Pipes are closed (or the deadline came); wait for the exit itself.
  while (!reap(WNOHANG, result)) {
    if (deadline && Clock::now() >= *deadline) {
      result.timed_out = true;
      kill_group();
      reap(0, result);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child itself may have exited in time, so the result can hold both an exit code and
  // timed_out.
  if (out_fd >= 0 || err_fd >= 0) {
    // The deadline came while the pipes were still open (a grandchild may hold them).
    if (!result.timed_out && deadline && Clock::now() >= *deadline) result.timed_out = true;
    kill_group();
    close_pipes();
  }
  return result;
}

ChildResult run_child(const ChildCommand& command, std::optional<std::chrono::milliseconds> limit,
                      const ChildProcess::LineHandler& on_line) {
  std::string error;
  auto child = ChildProcess::spawn(command, error);
  if (!child) {
    ChildResult r;
    r.start_error = error;
    return r;
  }
  std::optional<ChildProcess::Clock::time_point> deadline;
  // The limit counts from after the start, so the time spent spawning is not charged to the child.
  if (limit) deadline = ChildProcess::Clock::now() + *limit;
  return child->wait(deadline, on_line);
}

void kill_process_tree(pid_t pid) {
  // The pid must be a group's leader, as spawned children are; members that moved to another group
  // are not reached. Zero is refused because killpg would take it as our own group.
  if (pid > 0) ::killpg(pid, SIGKILL);
}

namespace {

// True while the process behind `pidfd` (opened before its mark was read) has not exited: then
// the pid was not taken by another process in between.
bool still_there(int pidfd) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#else
  (void)pidfd;
  return true;
#endif
}

// A zombie counts as gone: it has already given up its files and memory, and only its parent can
// remove the entry.
bool gone(pid_t pid) {
  const auto stat = read_process_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

struct Marked {
  pid_t pid = -1;
  int pidfd = -1;  // -1 on a kernel without pidfds: its end is seen in its stat
};

}  // namespace

std::size_t end_marked_processes(std::string_view mark, std::chrono::milliseconds wait_limit) {
  const std::string entry = std::string(kChildMarkVariable) + "=" + std::string(mark);
  const pid_t own_group = ::getpgrp();
  std::vector<Marked> found;
  for (const pid_t pid : processes_of_this_user()) {
    // The pidfd is opened before the environment is read and tested after it, so that the mark and
    // the descriptor belong to the same process.
    Marked m{pid, open_pidfd(pid)};
    if (!environment_holds(pid, entry) || (m.pidfd >= 0 && !still_there(m.pidfd))) {
      if (m.pidfd >= 0) ::close(m.pidfd);
      continue;
    }
    found.push_back(m);
  }
  for (const auto& m : found) {
    // A group it leads (the guard's, the engine's) goes with it: what it started there is ours.
    const auto stat = read_process_stat(m.pid);
    // Our own group is left out, since killing it would end this process too.
    if (stat && stat->group == m.pid && stat->group != own_group) ::killpg(m.pid, SIGKILL);
#ifdef SYS_pidfd_send_signal
    // Signalling through the pidfd cannot hit a process that has since taken over the number, as a
    // plain kill could.
    if (m.pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, m.pidfd, SIGKILL, nullptr, 0);
      continue;
    }
#endif
    ::kill(m.pid, SIGKILL);
  }
  // Killed, they write nothing more; they are waited for all the same, so that what they held is
  // theirs no longer when the caller goes on.
  const auto until = ChildProcess::Clock::now() + wait_limit;
  // Entries leave this copy as they end, while found keeps every descriptor for closing and the
  // count to return.
  std::vector<Marked> left = found;
  while (!left.empty()) {
    std::vector<pollfd> fds;
    bool polled_by_stat = false;
    for (const auto& m : left) {
      if (m.pidfd >= 0) fds.push_back({m.pidfd, POLLIN, 0});
      else polled_by_stat = true;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - ChildProcess::Clock::now()).count();
    if (remaining <= 0) break;
    int timeout = static_cast<int>(std::min<long long>(remaining, 1 << 30));
    // Processes without a pidfd cannot wake poll, so they are looked at again at least every 10
    // ms. If there are no descriptors at all, poll is just the sleep between looks.
    if (polled_by_stat) timeout = std::min(timeout, 10);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    std::erase_if(left, [&](const Marked& m) {
      if (m.pidfd < 0) return gone(m.pid);
      const auto it = std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == m.pidfd; });
      // After an interrupted poll, revents are still the zeros set above, so nothing is taken for
      // ended by mistake.
      return it != fds.end() && (it->revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    });
  }
  for (const auto& m : found)
    if (m.pidfd >= 0) ::close(m.pidfd);
  // Counts the processes found and signalled, including those that had not ended when the wait ran
  // out.
  return found.size();
}

}  // namespace velloran::platform
