// check_update and install_update as the page calls them, through the test host against the
// loopback update server: an update available, none, a refused manifest; and an installation
// that stops the manager, hands the verified package over and ends the host with code 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "signing.h"
#include "update_server.h"

extern char** environ;

namespace velloran::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kManifestPath = "/desktop/latest.json";
const std::string kAssetPath = "/pkg/Velloran-1.0.2.deb";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class UpdateThroughTestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    root = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" /
           ("update-host-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    fs::create_directories(root / "config");
  }
  void TearDown() override {
    server.release();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      (void)wait_exit(std::chrono::seconds(10));
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void start(std::vector<std::string> extra = {}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("VELLORAN_UPDATE_URL=") ||
          v.find("_proxy=") != std::string::npos || v.find("_PROXY=") != std::string::npos)
        continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("VELLORAN_UPDATE_URL=" + server.url(kManifestPath));
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {VELLORAN_TESTHOST, "--token", token, "--page", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0U) << line;
    port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }

  // Waits for the host's end: its exit code, or -1 when it did not end in time.
  int wait_exit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // POST /invoke/<command>: the status and the body.
  std::pair<int, std::string> invoke(const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return {0, ""};
    }
    const std::string req = "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nX-Velloran-Token: " + token + "\r\nContent-Length: 2\r\n\r\n{}";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (in.size() < 12) return {0, in};
    const auto end = in.find("\r\n\r\n");
    return {std::stoi(in.substr(9, 3)), end == std::string::npos ? "" : in.substr(end + 4)};
  }

  void publish(const std::string& version, const std::string& bytes) {
    server.set(kManifestPath, {200, signed_manifest(release_text(version, "linux-x86_64", server.url(kAssetPath),
                                                                 sha256_hex(bytes)))});
    server.set(kAssetPath, {200, bytes});
  }

  UpdateServer server{VELLORAN_UPDATE_TEST_CA_DIR};
  fs::path root;
  pid_t pid = -1;
  std::uint16_t port = 0;
  const std::string token = "update-token";
};

TEST_F(UpdateThroughTestHost, CheckUpdate) {
  start();
  const std::string pkg(4096, 'p');

  publish("1.0.2", pkg);
  auto [status, body] = invoke("check_update");
  ASSERT_EQ(status, 200) << body;
  auto info = json::parse(body);
  EXPECT_EQ(info["available"], true);
  EXPECT_EQ(info["latest"], "1.0.2");
  EXPECT_EQ(info["current"], "1.0.1");
  EXPECT_EQ(info["asset"]["sha256"], sha256_hex(pkg));

  publish("1.0.1", pkg);
  std::tie(status, body) = invoke("check_update");
  ASSERT_EQ(status, 200) << body;
  info = json::parse(body);
  EXPECT_EQ(info["available"], false);
  EXPECT_EQ(info["latest"], "1.0.1");

  const auto payload = release_text("1.0.2", "linux-x86_64", server.url(kAssetPath), sha256_hex(pkg));
  server.set(kManifestPath, {200, envelope(payload + " ", sign_base64(payload, test_signing_key_file()))});
  std::tie(status, body) = invoke("check_update");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, json("Update signature is INVALID - refusing it").dump());
}

TEST_F(UpdateThroughTestHost, InstallHandsTheVerifiedPackageOverAndExits) {
  const auto log = root / "hand-over.log";
  start({"--hand-over-log", log.string()});
  std::string pkg;
  for (int i = 0; pkg.size() < 200'000; ++i) pkg += "package line " + std::to_string(i) + "\n";
  publish("1.0.2", pkg);
  const auto list = root / "data" / "Velloran" / "downloads.json";
  std::error_code ec;
  fs::remove(list, ec);

  const auto [status, body] = invoke("install_update");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(wait_exit(std::chrono::seconds(20)), 0);
  const auto installer = root / "data" / "Velloran" / "temp" / "Velloran-update.deb";
  EXPECT_EQ(read_file(log), "application/vnd.debian.binary-package " + installer.string() + "\n");
  EXPECT_EQ(read_file(installer), pkg);
  EXPECT_TRUE(fs::exists(list)) << "the list was not saved on the way out";
}

TEST_F(UpdateThroughTestHost, InstallWithoutAPackageInstallerKeepsRunning) {
  start({"--no-package-handler"});
  publish("1.0.2", "bytes");
  const auto [status, body] = invoke("install_update");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, json("No program to install the update is set up on this desktop").dump());
  EXPECT_EQ(server.hits(kAssetPath), 0);
  EXPECT_EQ(invoke("list_downloads").first, 200);
}

}  // namespace
}  // namespace velloran::testing
