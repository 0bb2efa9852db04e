#include "desktop_session.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace velloran::test {
namespace {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

// Starts Xvfb on a display number of its own choosing (-displayfd: no race with other tests
// starting servers at the same time) and gives back its process and display name.
bool start_x_server(pid_t& server, std::string& display) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  server = ::fork();
  if (server < 0) return false;
  if (server == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return false;
  display = ":" + number;
  return true;
}

// The session bus's configuration: the usual session policy, but activating services only from
// a folder of this run's own (left empty), never from the system's service folders. Whatever
// else the machine has installed (a notification daemon, a file manager, a tray host) cannot then
// answer on this bus: a test that needs a service starts its own stand-in, and a test that needs
// none finds none. Gives back the folder that holds the configuration, or an empty path.
std::filesystem::path write_bus_config() {
  std::error_code ec;
  std::string base = (std::filesystem::temp_directory_path(ec) / "velloran-bus-XXXXXX").string();
  if (ec || !::mkdtemp(base.data())) return {};
  const std::filesystem::path folder = base;
  std::filesystem::create_directory(folder / "services", ec);
  std::ofstream out(folder / "session.conf");
  out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" << (folder / "services").string() << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  out.close();
  if (!out) {
    std::filesystem::remove_all(folder, ec);
    return {};
  }
  return folder;
}

// Runs before main: runs the program again inside its own X server and session bus, waits for
// it, stops the server and ends with the program's status.
struct Reexec {
  Reexec() {
    if (std::getenv("VELLORAN_DESKTOP_SESSION")) return;
    auto args = own_arguments();
    for (const auto& a : args) {
      if (a == "--gtest_list_tests") return;  // test discovery needs no desktop
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    pid_t server = 0;
    std::string display;
    if (!start_x_server(server, display)) return;  // no Xvfb: the tests see no display and skip
    ::setenv("VELLORAN_DESKTOP_SESSION", "1", 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    // Sanitizer builds: the system libraries' own process-long caches are not our leaks.
    const std::string suppressions = std::string("suppressions=") + VELLORAN_SOURCE_DIR + "/tests/e2e/framework/lsan.supp";
    ::setenv("LSAN_OPTIONS", suppressions.c_str(), 0);
    // Full stacks through libraries built without frame pointers, so that the suppressions match.
    ::setenv("ASAN_OPTIONS", "fast_unwind_on_malloc=0", 0);
    ::unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus is on offer there: GTK is told not to look for one.
    ::setenv("NO_AT_BRIDGE", "1", 0);
    const auto bus = write_bus_config();
    if (bus.empty()) {
      std::fprintf(stderr, "cannot write the test session bus's configuration\n");
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
      ::_exit(1);
    }
    std::vector<std::string> command = {"dbus-run-session", "--config-file=" + (bus / "session.conf").string(), "--", self};
    command.insert(command.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
    std::vector<char*> argv;
    for (auto& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 1;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(bus, ec);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
} reexec;

GPid window_manager = 0;

}  // namespace

bool desktop_available() {
  return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  (void)pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

void start_window_manager() {
  if (window_manager) return;
  gchar* path = g_find_program_in_path("openbox");
  if (!path) return;
  gchar* argv[] = {path, nullptr};
  g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, &window_manager, nullptr);
  g_free(path);
  std::atexit([] {
    if (window_manager) ::kill(window_manager, SIGTERM);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

std::filesystem::path artifacts_folder() {
  auto folder = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-artifacts";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

}  // namespace velloran::test
