// The test host from outside: its refusals (token, Host, Origin), and a whole download's road
// through it against nginx, with events, pause and resume, export and import.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "loopback_services.h"
#include "test_http_server.h"
#include "support/need_tool.h"

namespace velloran::testing {
namespace {

using nlohmann::json;

// Runs each test against a test host process of its own, on a folder from fresh_host_root, and
// talks to it only from outside. Commands go through invoke and ok with the proper headers,
// raw_request sends heads built by hand to probe the refusals, and EventReader follows the event
// stream. SetUp has to succeed first, because the hand-built heads need the port it reads.
class TestHost : public ::testing::Test {
 protected:
  std::filesystem::path root;
  std::filesystem::path downloads;
  HostProcess host;
  std::uint16_t port = 0;
  const std::string token = "t0k3n-for-tests";

  void SetUp() override {
    root = fresh_host_root("testhost-");
    downloads = root / "home" / "Downloads";
    std::filesystem::create_directories(root / "page" / "assets");
    std::ofstream(root / "page" / "index.html") << "<!doctype html><title>page</title>";
    std::ofstream(root / "page" / "assets" / "page.js") << "console.log(1);";
    // Lies one level above the page root, where "/../secret.txt" would lead. It has to exist: a
    // path to a missing file is refused the same way, so the refusal would prove nothing about
    // climbing out.
    std::ofstream(root / "secret.txt") << "not part of the page";
    ASSERT_EQ(host.start(root, token, {"--page", (root / "page").string()}), "");
    port = host.port();
  }

  void TearDown() override {
    // The host ends before its folder goes, as a running one could still write there. The error
    // code keeps a failed removal from throwing.
    host.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string good_head() const { return host.head(); }
  HostReply invoke(const std::string& command, const json& args) { return host.invoke(command, args); }
  json ok(const std::string& command, const json& args = json::object()) { return host.ok(command, args); }
};

// A closing terminal (SIGHUP) ends the host as SIGTERM does: the list is saved and it exits 0.
TEST_F(TestHost, HangUpEndsItInOrder) {
  const auto list = root / "data" / "Velloran" / "downloads.json";
  ASSERT_EQ(ok("list_downloads"), json::array());
  // Taken away while the host runs, so a file found after the end was written after this point and
  // is no leftover.
  std::filesystem::remove(list);
  // The signal handler only sets the stop flag and shuts the listener down; run() then leaves its
  // accept loop, shuts the manager down and returns exit_code, still 0 here as no command asked
  // for an exit.
  EXPECT_EQ(host.end_by(SIGHUP, std::chrono::seconds(15)), 0) << "still running, or ended by the signal";
  EXPECT_TRUE(std::filesystem::exists(list));
}

// The manifests its app_info writes for the browsers name the real program, which is what a
// browser can start as the messaging host, not the test host.
TEST_F(TestHost, AppInfoRegistersTheRealProgramWithTheBrowsers) {
  const json info = ok("app_info");
  // An assertion, since the fixed indexes below need all five entries.
  ASSERT_EQ(info["browsers"].size(), 5u) << info;
  EXPECT_EQ(info["browsers"][3], (root / "config" / "chromium" / "NativeMessagingHosts").string());
  EXPECT_EQ(info["browsers"][4], (root / "home" / ".mozilla" / "native-messaging-hosts").string());
  for (const auto& folder : info["browsers"]) {
    std::ifstream in(std::filesystem::path(folder.get<std::string>()) / "com.velloran.host.json");
    EXPECT_EQ(json::parse(in)["path"], VELLORAN_PROGRAM) << folder;
  }
}

// The host checks Host first, then Origin, then the token, so the status tells which check
// refused: a request with a good token but no Host gets 421, not 401.
TEST_F(TestHost, RefusesWithoutTokenHostOrOwnOrigin) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string tok = "X-Velloran-Token: " + token + "\r\n";
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  // A repeated token header is refused even though its first value is right, because the host
  // notes names that come twice. An Origin may be absent, but one that is sent must match scheme,
  // address and port exactly, so "null" and localhost fail.
  const struct {
    std::string head;
    int status;
  } cases[] = {
      {host + tok, 200},
      {host + tok + own, 200},
      {host, 401},
      {host + "X-Velloran-Token: wrong\r\n", 401},
      {host + "X-Velloran-Token: " + token + "x\r\n", 401},
      {host + "X-Velloran-Token: \r\n", 401},
      {host + tok + "X-Velloran-Token: other\r\n", 401},
      {"Host: localhost:" + std::to_string(port) + "\r\n" + tok, 421},
      {"Host: 127.0.0.1\r\n" + tok, 421},
      {"Host: evil.test\r\n" + tok, 421},
      {tok, 421},
      {host + tok + "Origin: http://evil.test\r\n", 403},
      {host + tok + "Origin: null\r\n", 403},
      {host + tok + "Origin: http://localhost:" + std::to_string(port) + "\r\n", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_request(port, "POST", "/invoke/list_downloads", c.head, "{}").status, c.status) << c.head;
    // An accepted event stream stays open; only the refusals are read whole.
    if (c.status != 200) {
      EXPECT_EQ(raw_request(port, "GET", "/events", c.head).status, c.status) << c.head;
    }
  }
  // Nothing is served on another address of this machine.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = inet_addr("127.0.0.2");
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(TestHost, ServesThePageWithoutTokenButOnlyToItsOwnHost) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The query is cut off before the file lookup, so "/?window=main" is the index page. A path with
  // a percent sign is rejected rather than decoded, and "/assets" is a folder, not a regular file.
  const struct {
    std::string target;
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"/", host, 200, "<!doctype html><title>page</title>"},
      {"/?window=main", host, 200, "<!doctype html><title>page</title>"},
      {"/assets/page.js", host, 200, "console.log(1);"},
      {"/", "Host: localhost:" + std::to_string(port) + "\r\n", 421, ""},
      {"/", "", 421, ""},
      // Anything that is not a file of the page falls to the token check.
      {"/../secret.txt", host, 401, ""},
      {"/assets/../../secret.txt", host, 401, ""},
      {"/%2e%2e/secret.txt", host, 401, ""},
      {"/missing.js", host, 401, ""},
      {"/assets", host, 401, ""},
  };
  for (const auto& c : cases) {
    const auto r = raw_request(port, "GET", c.target, c.head);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.head;
    // Refusals carry a short text of their own, which the empty bodies in the table do not
    // describe.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // With the token the same path passes the 401 and still finds no file, so climbing out fails for
  // an authorized caller too.
  EXPECT_EQ(raw_request(port, "GET", "/../secret.txt", good_head()).status, 404);
  // The page's file dialogs answer as cancelled, and only to the token.
  EXPECT_EQ(raw_request(port, "POST", "/dialog/open", host, "{}").status, 401);
  const auto open = raw_request(port, "POST", "/dialog/open", good_head(), "{}");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "null");
  EXPECT_EQ(raw_request(port, "POST", "/dialog/save", good_head(), "{}").body, "null");
}

TEST_F(TestHost, AnswersResultsErrorsAndUnknownCommands) {
  EXPECT_EQ(ok("list_downloads"), json::array());
  const auto bad = invoke("pause", json{{"id", 5}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(json::parse(bad.body), "invalid args `id` for command `pause`: invalid type: integer `5`, expected a string");
  // Command names are case-sensitive.
  const auto unknown = invoke("Pause", json::object());
  EXPECT_EQ(json::parse(unknown.body), "Command Pause not found");
  // A body that does not parse as JSON is handed to the command as raw bytes, and it is the
  // command that refuses them, hence 422 and not 400.
  const auto raw = raw_request(port, "POST", "/invoke/pause", good_head(), "\x01\x02 not json");
  EXPECT_EQ(raw.status, 422);
  EXPECT_NE(raw.body.find("bytes payload"), std::string::npos);
}

// Every request comes on a connection of its own, answered on a thread of its own: thousands of
// them leave the host's memory map as it was, not one thread stack behind per request.
TEST_F(TestHost, ThousandsOfRequestsLeaveNoThreadStacksBehind) {
  // Each line of the maps file is one mapping, and a thread stack left behind adds at least one.
  const auto mappings = [&] {
    std::ifstream in("/proc/" + std::to_string(host.pid()) + "/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  // Lets memory that is mapped on first use settle before the baseline is taken.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(invoke("list_downloads", json::object()).status, 200);
  const auto before = mappings();
  // An unreadable maps file counts as 0 lines, which would let the final comparison pass without
  // measuring anything.
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(invoke("list_downloads", json::object()).status, 200) << i;
  // 2000 unjoined threads would add at least 2000 lines; the margin of 100 only absorbs ordinary
  // allocator growth.
  EXPECT_LT(mappings(), before + 100);
}

TEST_F(TestHost, DownloadRoadThroughTheHost) {
  VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
  const auto site = root / "site";
  std::filesystem::create_directories(site / "slow");
  const std::string fast = test_bytes(3 * 1024 * 1024, 7);
  const std::string slow = test_bytes(2 * 1024 * 1024, 9);
  std::ofstream(site / "fast.bin", std::ios::binary) << fast;
  std::ofstream(site / "slow" / "slow.bin", std::ios::binary) << slow;
  // The limit holds per connection: 2 MiB at 256 KiB/s takes about 8 s over one, which leaves time
  // to pause midway.
  Nginx nginx(site, nullptr, "location /slow/ { limit_rate 256k; }");
  ASSERT_TRUE(nginx.running());

  EventReader events(host);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stream is subscribed
  const auto a = ok("add_download", json{{"req", {{"url", nginx.url("/fast.bin")}}}});
  const std::string a_id = a["id"];
  ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == a_id; }));
  const auto listed = ok("list_downloads");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["status"], "completed");
  const std::filesystem::path fast_path = std::filesystem::path(listed[0]["dir"].get<std::string>()) /
                                          listed[0]["fileName"].get<std::string>();
  EXPECT_EQ(fast_path.string().rfind(downloads.string(), 0), 0U);  // the user's download folder
  EXPECT_EQ(sha256_file(fast_path.string()), sha256_hex(fast));

  const auto b = ok("add_download", json{{"req", {{"url", nginx.url("/slow/slow.bin")}}}});
  const std::string b_id = b["id"];
  // Pausing waits until this download reports bytes done, so that the resume has a partial file to
  // continue.
  ASSERT_TRUE(events.wait("downloads:tick", [&](const json& p) {
    for (const auto& t : p) {
      if (t.value("id", "") == b_id && t.value("done", 0ULL) > 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(ok("pause", json{{"id", b_id}}), nullptr);
  ASSERT_TRUE(events.wait("download:upsert", [&](const json& p) { return p["id"] == b_id && p["status"] == "paused"; }));
  EXPECT_EQ(ok("resume", json{{"id", b_id}}), nullptr);
  const auto done = events.wait("download:completed", [&](const json& p) { return p["id"] == b_id; });
  ASSERT_TRUE(done);
  // The hash covers the whole file, so a gap or overlap where the resumed part joins the first
  // would show.
  EXPECT_EQ(sha256_file((std::filesystem::path((*done)["dir"].get<std::string>()) / (*done)["fileName"].get<std::string>()).string()),
            sha256_hex(slow));

  const auto list_file = root / "links.txt";
  EXPECT_EQ(ok("export_list", json{{"path", list_file.string()}}), 2);
  const auto imported = ok("import_list", json{{"path", list_file.string()}});
  // Both links are already in the list, yet both are added again: 2 completed plus 2 imported make
  // the 4 below.
  EXPECT_EQ(imported["added"], 2);
  EXPECT_EQ(imported["errors"], json::array());
  const auto after = ok("list_downloads");
  ASSERT_EQ(after.size(), 4U);
  // The two older downloads are completed, so the paused ones in front are the imports, which wait
  // instead of starting.
  EXPECT_EQ(after[0]["status"], "paused");
  EXPECT_EQ(after[1]["status"], "paused");
}

}  // namespace
}  // namespace velloran::testing
