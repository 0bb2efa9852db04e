/*
 * Starts the program the way a browser starts a native messaging host, with pipes on its standard
 * input and output, and checks that a ping is answered and that the application behind the answer
 * outlives the host. Both processes work in scratch folders passed through the environment. The
 * application's pid becomes known only after the reply, from the bridge.json it leaves in the data
 * folder. The fixture holds both pids so that TearDown can end the processes when an assertion
 * stops the test early.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_session.h"
#include "native_host/bridge_client.h"
#include "native_host/extension_id.h"
#include "native_host/frame.h"
#include "support/scratch_dir.h"
#include "support/need_tool.h"

extern char** environ;

namespace velloran {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Signal 0 only tests for existence, so a process that has ended but is not yet reaped still
// counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class AppStart : public ::testing::Test {
 protected:
  testing::ScratchDir root;
  pid_t host = -1;
  pid_t app = -1;

  void SetUp() override {
    VL_NEED_TOOL(test::desktop_available(), "no display or session bus");
    for (const char* sub : {"data", "config", "run"}) std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  void TearDown() override {
    if (host > 0) {
      ::kill(host, SIGKILL);
      ::waitpid(host, nullptr, 0);
    }
    if (app > 0 && alive(app)) ::kill(app, SIGKILL);
  }
  std::filesystem::path data() const { return root / "data" / "Velloran"; }
};

TEST_F(AppStart, TheFirstMessageStartsTheApplicationWhichOutlivesTheHost) {
  // The four names are dropped before being added again: with duplicates, the value found would
  // depend on which entry is read first.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_RUNTIME_DIR=") &&
        !v.starts_with("HOME="))
      env.emplace_back(v);
  }
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env.push_back("HOME=" + root.path().string());  // the manifests it registers stay in here
  // These pointers refer to the strings in `env`, which must not change until the spawn is done.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VELLORAN_PROGRAM;
  std::string origin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";
  char* argv[] = {program.data(), origin.data(), nullptr};

  int in[2], out[2];
  // Close-on-exec keeps the test's pipe ends out of the host. If it inherited a copy of in[1],
  // closing that end here would never give it end of file. The dup2 copies on 0 and 1 do not carry
  // the flag.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ASSERT_EQ(posix_spawn(&host, argv[0], &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  const std::string ping = native_host::encode_frame(nlohmann::json{{"type", "ping"}});
  ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  std::string reply;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A frame is a four-byte length and then the JSON. Only the low length byte is read, which
  // covers replies up to 255 bytes: the expected 46 bytes end the loop at 50.
  while (reply.size() < 4 || reply.size() < 4u + static_cast<unsigned char>(reply[0])) {
    pollfd p{out[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_GE(reply.size(), 4u);
  EXPECT_EQ(reply.substr(4), R"({"app":"Velloran","ok":true,"version":"1.0.1"})");

  const auto info = native_host::parse_bridge_info(read_file(data() / "bridge.json"));
  ASSERT_TRUE(info);
  app = static_cast<pid_t>(info->pid);
  ASSERT_TRUE(alive(app));
  EXPECT_EQ(::getsid(app), app) << "the application runs in a session of its own";
  EXPECT_NE(::getsid(app), ::getsid(host));

  // The browser closes the pipe: the host ends, the application stays.
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  // Already reaped, so TearDown must not signal a pid that may since belong to another process.
  host = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(alive(app));

  ::kill(app, SIGKILL);
  for (int i = 0; i < 150 && alive(app); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app = -1;
}

}  // namespace
}  // namespace velloran
