// check_update and install_update as the page calls them, through the test host against the
// loopback update server: an update available, none, a refused manifest; and an installation
// that stops the manager, hands the verified package over and ends the host with code 0.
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

#include "host_process.h"
#include "loopback_services.h"
#include "signing.h"
#include "update_server.h"
#include "support/need_tool.h"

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
    host.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--page", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(host.start(root, token, args, {"VELLORAN_UPDATE_URL=" + server.url(kManifestPath)}), "");
  }

  int wait_exit(std::chrono::seconds limit) { return host.wait_exit(limit); }

  // POST /invoke/<command>: the status and the body.
  std::pair<int, std::string> invoke(const std::string& command) {
    const auto r = host.invoke(command);
    return {r.status, r.body};
  }

  void publish(const std::string& version, const std::string& bytes) {
    server.set(kManifestPath, {200, signed_manifest(release_text(version, "linux-x86_64", server.url(kAssetPath),
                                                                 sha256_hex(bytes)))});
    server.set(kAssetPath, {200, bytes});
  }

  UpdateServer server{VELLORAN_UPDATE_TEST_CA_DIR};
  fs::path root;
  HostProcess host;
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

// Behind a proxy the check goes through it, as downloads do: with a wrong password the proxy
// turns it away, with the right one it passes. The update server is on localhost, so the bypass
// list is emptied.
TEST_F(UpdateThroughTestHost, CheckUpdateGoesThroughTheUsersProxy) {
  VL_NEED_TOOL(TinyProxy::available(), "tinyproxy is not installed");
  TinyProxy proxy("velloran", "s3cret");
  ASSERT_TRUE(proxy.running());
  start();
  publish("1.0.2", "bytes");
  const std::vector<std::pair<std::string, int>> cases = {{"wrong", 422}, {"s3cret", 200}};
  for (const auto& [password, status] : cases) {
    json s = host.ok("get_settings");
    s["proxyMode"] = "manual";
    s["proxy"] = "127.0.0.1:" + std::to_string(proxy.port());
    s["proxyUser"] = "velloran";
    s["proxyPass"] = password;
    s["proxyBypass"] = "";
    host.ok("set_settings", json{{"settings", s}});
    const auto [got, body] = invoke("check_update");
    EXPECT_EQ(got, status) << password << ": " << body;
  }
}

// An installer download cut off by the end of the program leaves a file of up to 512 MiB in the
// temp folder; the next start removes it. The verified package stays: the desktop's installer
// may still be reading it.
TEST_F(UpdateThroughTestHost, InterruptedInstallerDownloadsAreRemovedAtStart) {
  const auto temp = root / "data" / "Velloran" / "temp";
  fs::create_directories(temp);
  for (const char* name : {"Velloran-update.a1B2c3", "Velloran-update.deb", "Velloran-update.notes.txt"})
    std::ofstream(temp / name) << "bytes";
  start();
  EXPECT_FALSE(fs::exists(temp / "Velloran-update.a1B2c3"));
  EXPECT_TRUE(fs::exists(temp / "Velloran-update.deb"));
  EXPECT_TRUE(fs::exists(temp / "Velloran-update.notes.txt"));
}

}  // namespace
}  // namespace velloran::testing
