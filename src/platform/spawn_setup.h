// How every process of ours is started: a child gets the descriptors it is given and nothing else
// of ours (every other one is closed in the child, whoever opened it, close-on-exec or not), and
// starts with default handling of SIGPIPE and SIGCHLD and no signal blocked, whatever this
// process set up. Header only: host mode starts the application with it without linking the
// platform library.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

namespace velloran::platform {

class SpawnSetup {
 public:
  SpawnSetup() {
    ready = posix_spawn_file_actions_init(&actions) == 0;
    if (ready && posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      ready = false;
    }
  }
  ~SpawnSetup() {
    if (!ready) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // False when the system could not set up the start (then spawn fails too).
  [[nodiscard]] bool ok() const { return ready; }

  // Descriptor `fd` of the child opens the null device.
  void null_at(int fd) {
    if (ready) (void)posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    keep_up_to(fd);
  }
  // Descriptor `fd` of the child is `source` of ours. In the order given: a source must not be a
  // number an earlier step has filled.
  void place(int source, int fd) {
    if (ready) (void)posix_spawn_file_actions_adddup2(&actions, source, fd);
    keep_up_to(fd);
  }
  void working_dir(const char* dir) {
    if (ready) (void)posix_spawn_file_actions_addchdir_np(&actions, dir);
  }
  // A process group of its own (its id is the child's), or a session of its own.
  void own_group() { flags |= POSIX_SPAWN_SETPGROUP; }
  void own_session() { flags |= POSIX_SPAWN_SETSID; }

  // Starts `path`; 0 or the error number.
  [[nodiscard]] int spawn(pid_t& pid, const char* path, char* const argv[], char* const envp[]) {
    if (!ready) return ENOMEM;
    // Whatever lies above the descriptors placed: the program's sockets, pipes and files, also
    // those another thread opens while this one starts the child.
    if (posix_spawn_file_actions_addclosefrom_np(&actions, first_closed) != 0) return ENOMEM;
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigemptyset(&none);
    (void)posix_spawnattr_setsigdefault(&attr, &defaults);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    if (flags & POSIX_SPAWN_SETPGROUP) (void)posix_spawnattr_setpgroup(&attr, 0);
    (void)posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    return posix_spawn(&pid, path, &actions, &attr, argv, envp);
  }

 private:
  void keep_up_to(int fd) { first_closed = std::max(first_closed, fd + 1); }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool ready = false;
  int flags = 0;
  int first_closed = 3;  // the standard streams are the child's whatever it is given
};

}  // namespace velloran::platform
