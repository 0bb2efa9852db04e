// The test host killed with SIGKILL and started again on the same data folder, files served by
// nginx: what it had answered or announced before the kill is there after the restart, and a
// file that was finished before a crash is not fetched a second time.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "loopback_services.h"
#include "native_host/bridge_client.h"
#include "native_host/extension_id.h"
#include "support/need_tool.h"
#include "test_http_server.h"

namespace velloran::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Restart : public ::testing::Test {
 protected:
  std::filesystem::path root;
  std::filesystem::path downloads;
  std::filesystem::path site;
  HostProcess host;
  const std::string token = "t0k3n-for-restarts";

  void SetUp() override {
    VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
    root = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" /
           ("restart-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    downloads = root / "home" / "Downloads";
    site = root / "site";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(site / "slow");
    std::filesystem::create_directories(root / "config");
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  }

  void TearDown() override {
    host.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path data() const { return root / "data" / "Velloran"; }

  void start(const std::vector<std::string>& args = {}) { ASSERT_EQ(host.start(root, token, args), ""); }

  // SIGKILL, as a crash or a power cut would end it: nothing of its own runs after this.
  void kill_host() { EXPECT_EQ(host.end_by(SIGKILL, 10s), -1); }

  void serve(const std::string& name, const std::string& bytes) {
    std::ofstream(site / name, std::ios::binary) << bytes;
  }

  // Every regular file under the download folder, by its path below it.
  std::set<std::string> files_on_disk() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(downloads))
      if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), downloads).string());
    return out;
  }

  static std::filesystem::path target_of(const json& record) {
    return std::filesystem::path(record["dir"].get<std::string>()) / record["fileName"].get<std::string>();
  }
};

// Thirty small files finish together; the host is killed the moment the last completion was
// shown (announced, or listed by list_downloads). After the restart every one of them is still
// completed and nothing is fetched a second time.
TEST_F(Restart, CompletionsShownBeforeAKillStayCompleted) {
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) serve("f" + std::to_string(i) + ".bin", test_bytes(256 << 10, static_cast<unsigned>(i)));
  Nginx nginx(site);
  ASSERT_TRUE(nginx.running());

  enum class Shown { announced, listed };
  for (const auto shown : {Shown::announced, Shown::listed}) {
    SCOPED_TRACE(shown == Shown::announced ? "killed after the last download:completed" : "killed once listed");
    std::filesystem::remove_all(root / "data");
    std::filesystem::remove_all(downloads);
    std::filesystem::create_directories(downloads);
    start();
    json reqs = json::array();
    for (int i = 0; i < kFiles; ++i) reqs.push_back({{"url", nginx.url("/f" + std::to_string(i) + ".bin")}});
    {
      EventReader events(host);
      ASSERT_EQ(host.ok("add_many", json{{"reqs", reqs}})["added"], kFiles);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      if (shown == Shown::announced) {
        std::set<std::string> completed;
        ASSERT_TRUE(events.wait("download:completed", [&](const json& p) {
          completed.insert(p["id"].get<std::string>());
          return completed.size() == kFiles;
        }, 60s));
      } else {
        for (;;) {
          const auto list = host.ok("list_downloads");
          const auto done = std::count_if(list.begin(), list.end(), [](const json& d) { return d["status"] == "completed"; });
          if (done == kFiles) break;
          ASSERT_LT(std::chrono::steady_clock::now(), deadline) << done << " of " << kFiles << " completed";
          std::this_thread::sleep_for(5ms);
        }
      }
      kill_host();
    }

    start();
    const auto list = host.ok("list_downloads");
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kFiles));
    for (const auto& d : list) EXPECT_EQ(d["status"], "completed") << d["fileName"];
    host.stop();
    // Thirty files, none of them a second copy such as "f1 (2).bin".
    const auto files = files_on_disk();
    EXPECT_EQ(files.size(), static_cast<std::size_t>(kFiles));
    for (const auto& f : files) EXPECT_EQ(f.find(" ("), std::string::npos) << f;
  }
}

// An add that was answered is in the list after a kill right after the answer: one link from
// the page, a batch of them, and one from the browser, whose own download was given up the
// moment the program said ok. The downloads are slow, so that no job's end saves them first.
TEST_F(Restart, AnAnsweredAddSurvivesAKillRightAfterTheAnswer) {
  for (int i = 0; i < 5; ++i) serve("slow/s" + std::to_string(i) + ".bin", test_bytes(4 << 20, static_cast<unsigned>(i)));
  Nginx nginx(site, nullptr, "location /slow/ { limit_rate 32k; }");
  ASSERT_TRUE(nginx.running());
  start({"--bridge"});

  const auto url = [&](int i) { return nginx.url("/slow/s" + std::to_string(i) + ".bin"); };
  std::vector<std::string> links;
  // From the page: one add...
  host.ok("add_download", json{{"req", {{"url", url(0)}}}});
  links.push_back(url(0));
  kill_host();
  start({"--bridge"});
  // ...a batch...
  host.ok("add_many", json{{"reqs", json::array({{{"url", url(1)}}, {{"url", url(2)}}})}});
  links.push_back(url(1));
  links.push_back(url(2));
  kill_host();
  start({"--bridge"});
  // ...and the browser's, sent as the messaging host sends it.
  const std::string origin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";
  const auto sent = native_host::bridge_request(data(), origin, json{{"type", "add"}, {"url", url(3)}, {"mode", "direct"}}, 10s);
  ASSERT_EQ(sent.outcome, native_host::Exchange::answered);
  ASSERT_EQ(sent.reply["ok"], true) << sent.reply;
  ASSERT_EQ(sent.reply["queued"], true) << sent.reply;
  links.push_back(url(3));
  kill_host();

  start({"--bridge"});
  std::set<std::string> listed;
  for (const auto& d : host.ok("list_downloads")) listed.insert(d["url"].get<std::string>());
  for (const auto& link : links) EXPECT_TRUE(listed.contains(link)) << link;
}

// A crash after a finished file was put in place and before its record was saved completed:
// the record says downloading, the part file is gone and the file is there. At the next start
// that record is completed (checked first where a checksum is known), not fetched again as a
// second file; a file of another size is not taken for it.
TEST_F(Restart, AFinishedFileWhoseRecordWasNotSavedIsNotFetchedAgain) {
  const std::string bytes = test_bytes(300000, 3);
  serve("done.bin", bytes);
  Nginx nginx(site);
  ASSERT_TRUE(nginx.running());

  const struct {
    const char* name;
    std::size_t on_disk;                 // bytes of the finished file left in place
    std::optional<std::string> sha256;  // the checksum the download was added with
    const char* status;                  // right after the restart
  } cases[] = {
      {"whole file", bytes.size(), std::nullopt, "completed"},
      {"whole file with a checksum", bytes.size(), sha256_hex(bytes), "completed"},
      {"file of another size", bytes.size() - 1, std::nullopt, "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root / "data");
    std::filesystem::remove_all(downloads);
    std::filesystem::create_directories(downloads);
    start();
    json req{{"url", nginx.url("/done.bin")}, {"startPaused", true}};
    if (c.sha256) req["checksum"] = {{"algo", "sha256"}, {"expected", *c.sha256}};
    const auto added = host.ok("add_download", json{{"req", req}});
    host.stop();  // saves the list in order

    // The list as the crash left it: the download was running, its size known.
    std::ifstream in(data() / "downloads.json");
    json list = json::parse(in);
    in.close();
    ASSERT_EQ(list.size(), 1u);
    list[0]["status"] = "downloading";
    list[0]["total"] = bytes.size();
    list[0]["done"] = 200000;
    list[0]["segments"] = json::array({{{"start", 0}, {"end", bytes.size()}, {"pos", 200000}}});
    std::ofstream(data() / "downloads.json", std::ios::trunc) << list.dump(2);
    const auto target = target_of(list[0]);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes.substr(0, c.on_disk);
    ASSERT_FALSE(std::filesystem::exists(target.string() + ".vlpart"));

    start();
    auto record = host.ok("list_downloads")[0];
    if (std::string(c.status) == "queued") {
      // Started again: fetched whole once more, beside the file it does not own.
      EXPECT_NE(record["status"], "completed");
      host.stop();
      continue;
    }
    // A checksum is checked first: verifying, then completed with the verdict.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (record["status"] == "verifying" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      record = host.ok("list_downloads")[0];
    }
    EXPECT_EQ(record["status"], c.status);
    EXPECT_EQ(record["done"], bytes.size());
    EXPECT_EQ(record["segments"], json::array());
    if (c.sha256) {
      EXPECT_EQ(record["checksum"]["ok"], true) << record["checksum"];
    }
    EXPECT_EQ(record["fileName"], list[0]["fileName"]);
    host.stop();
    EXPECT_EQ(files_on_disk().size(), 1u);
    EXPECT_EQ(sha256_file(target.string()), sha256_hex(bytes));
  }
}

}  // namespace
}  // namespace velloran::testing
