// A real Secret Service for tests: gnome-keyring in a private D-Bus session, with HOME and the XDG
// folders pointed at a scratch folder so no real keyring is touched; and a way to make it answer
// late, as a keyring does while its prompt waits for the user.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

extern char** environ;

namespace velloran::testing {

inline constexpr const char* kPrivateSessionMarker = "VELLORAN_TEST_IN_DBUS_SESSION";

// Runs this same program again inside `dbus-run-session`, after unlocking (and thereby
// creating) a login keyring with a throwaway password (gnome-keyring leaves a keyring with an
// empty one locked), and returns its exit status.
inline int rerun_in_private_session(int argc, char** argv) {
  ScratchDir home;
  auto runtime = home / "run";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv(kPrivateSessionMarker, "1", 1);

  std::vector<std::string> args = {
      "dbus-run-session", "--", "sh", "-c",
      "printf 'velloran-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97\n"
      "exec \"$@\"",
      "sh"};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, raw.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start dbus-run-session: %s\n", std::strerror(errno));
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// True when this run is the one inside the private session (or only lists the tests).
inline bool in_private_session(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  return std::getenv(kPrivateSessionMarker) != nullptr;
}

// The main of a test program whose tests talk to the keyring: they run inside the private session.
inline int run_tests_in_private_session(int argc, char** argv) {
  if (!in_private_session(argc, argv)) return rerun_in_private_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The process that answers for the Secret Service on the session bus, or 0.
inline pid_t secret_service_pid() {
  FILE* out = ::popen(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null",
      "r");
  if (!out) return 0;
  char line[256] = {};
  std::string text;
  while (std::fgets(line, sizeof line, out)) text += line;
  ::pclose(out);
  // "   uint32 1234"
  const auto at = text.find("uint32");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at + 6));
}

// Holds every answer of the session's Secret Service (the daemon is stopped, so requests wait on
// the bus) until release() or the end of the object.
class HeldKeyring {
 public:
  HeldKeyring() : pid_(secret_service_pid()) {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  ~HeldKeyring() { release(); }
  HeldKeyring(const HeldKeyring&) = delete;
  HeldKeyring& operator=(const HeldKeyring&) = delete;

  [[nodiscard]] bool holding() const { return pid_ > 0; }
  void release() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace velloran::testing
