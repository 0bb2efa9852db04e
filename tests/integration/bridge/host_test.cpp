// The real program file in host mode, as a browser starts it: frames on its standard input,
// replies on its standard output, relayed to the bridge of this test's manager.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bridge_fixture.h"
#include "native_host/frame.h"

extern char** environ;

namespace velloran::testing {
namespace {

std::string frame(const std::string& body) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + body;
}

struct HostRun {
  std::string output;
  int status = -1;
};

class Host : public BridgeFixture {
 protected:
  std::filesystem::path xdg;

  void SetUp() override {
    BridgeFixture::SetUp();
    // The host finds the data folder as the application does: $XDG_DATA_HOME/Velloran.
    xdg = root / "xdg";
    std::filesystem::create_directories(xdg);
    std::filesystem::create_directory_symlink(data, xdg / "Velloran");
  }

  // Runs the program with `args`, feeds `input`, closes it, and collects everything written.
  HostRun run_host(const std::vector<std::string>& args, const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_store{"XDG_DATA_HOME=" + xdg.string(), "HOME=" + root.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_store{VELLORAN_PROGRAM};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, VELLORAN_PROGRAM, &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::thread writer([fd = in[1], input] {
      // A host that answers without reading its input (a refused caller) may be gone before
      // the input is all written: that is a failed write here, not the end of the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      std::size_t sent = 0;
      while (sent < input.size()) {
        const ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    HostRun r;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    writer.join();
    ::waitpid(pid, &r.status, 0);
    return r;
  }
};

TEST_F(Host, RelaysEachMessageInOrderUntilTheInputEnds) {
  start_bridge();
  const std::string input = frame(R"({"type":"ping"})") + frame(R"({"type":"Ping"})") + frame(R"({"type":"focus"})");
  const HostRun r = run_host({kOrigin}, input);
  EXPECT_EQ(r.output, native_host::encode_frame(nlohmann::json::parse(R"({"app":"Velloran","ok":true,"version":"1.0.1"})")) +
                          native_host::encode_frame(nlohmann::json::parse(R"({"error":"unknown message","ok":false})")) +
                          native_host::encode_frame(nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

// Another local user holding idle connections to the bridge port (more than the server takes at
// once) does not keep the browser out: the host's ping is answered at once.
TEST_F(Host, AnotherUsersIdleConnectionsDoNotShutTheBrowserOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
  options.read_limit = std::chrono::seconds(10);  // their connections would hold a slot that long
  start_bridge();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const std::string script = "for i in $(seq 10 49); do eval \"exec $i<>/dev/tcp/127.0.0.1/" +
                             std::to_string(bridge->port()) + "\" || exit 1; done; echo ready; exec sleep 30";
  std::vector<std::string> argv_store{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "/bin/bash", "-c", script};
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* env[] = {path.data(), nullptr};
  pid_t other = 0;
  ASSERT_EQ(posix_spawn(&other, argv[0], &actions, &attr, argv.data(), env), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ready[1]);
  char said[16] = {};
  const ssize_t n = ::read(ready[0], said, sizeof said - 1);
  ::close(ready[0]);
  ASSERT_EQ(std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0), "ready\n") << "the other user's 40 connections";

  const auto started = std::chrono::steady_clock::now();
  const HostRun r = run_host({kOrigin}, frame(R"({"type":"ping"})"));
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(r.output.substr(std::min<std::size_t>(4, r.output.size())), R"({"app":"Velloran","ok":true,"version":"1.0.1"})");
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_TRUE(wait_for([&] { return bridge->connections() == 0; }, std::chrono::seconds(2))) << "none of theirs counts";
}

TEST_F(Host, FirefoxIdentifierAnywhereSelectsHostMode) {
  start_bridge();
  const HostRun r = run_host({"/path/to/manifest.json", std::string(kFirefoxExtensionId)}, frame(R"({"type":"ping"})"));
  EXPECT_EQ(r.output.substr(4), R"({"app":"Velloran","ok":true,"version":"1.0.1"})");
}

TEST_F(Host, AForeignCallerGetsOneRefusal) {
  start_bridge();
  const HostRun r = run_host({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, frame(R"({"type":"ping"})"));
  EXPECT_EQ(r.output, std::string("\x29\x00\x00\x00", 4) + R"({"error":"origin not allowed","ok":false})");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST_F(Host, FramingErrorsEndTheHostQuietly) {
  start_bridge();
  std::string too_large(4, '\0');
  too_large[0] = 1;
  too_large[2] = 0x10;  // 1,048,577
  for (const std::string& input : {too_large, frame(""), frame("{nope"), std::string("\x02\x00", 2)}) {
    const HostRun r = run_host({kOrigin}, input);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  }
}

TEST_F(Host, AnErrorReplyOfTheApplicationPassesUnchanged) {
  start_bridge();
  // bridge.json with another token: the server says unauthorized, which reaches the extension.
  const std::string real = read_file(data / "bridge.json");
  auto info = nlohmann::json::parse(real);
  info["token"] = std::string(64, '0');
  std::ofstream(data / "bridge.json", std::ios::trunc) << info.dump();
  const HostRun r = run_host({kOrigin}, frame(R"({"type":"ping"})"));
  EXPECT_EQ(r.output.substr(4), R"({"error":"unauthorized","ok":false})");
}

}  // namespace
}  // namespace velloran::testing
