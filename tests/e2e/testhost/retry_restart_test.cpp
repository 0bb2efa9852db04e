// The test host ended while a download waits for its retry, and started again on the same data
// folder: the retry comes at its time without anything else happening, whether the program was
// killed or closed in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "store/download_write.h"
#include "store/store.h"
#include "test_http_server.h"

namespace velloran::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback port where nothing answers yet: bound (so nobody else takes it) but not listening,
// so a connection to it is refused as by a server that is down. A server started on the port
// later binds beside it (both reuse the address) and takes it over.
class DownPort {
 public:
  DownPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
  }
  ~DownPort() { release(); }
  DownPort(const DownPort&) = delete;
  DownPort& operator=(const DownPort&) = delete;
  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RetryRestart : public ::testing::Test {
 protected:
  std::filesystem::path root;
  std::filesystem::path downloads;
  HostProcess host;
  const std::string token = "t0k3n-for-retries";

  void SetUp() override {
    root = fresh_host_root("retry-restart-");
    downloads = root / "home" / "Downloads";
  }

  void TearDown() override {
    host.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The list as the next start reads it: downloads.json with the journal since its last full
  // save replayed.
  json stored_list() const {
    const auto loaded = velloran::load_store(root / "data" / "Velloran");
    std::string text;
    velloran::serialize_download_list(*loaded->downloads.read(), text);
    return json::parse(text);
  }
};

// The link's server is down, so the first attempt fails and the download waits 5 s for its
// retry; the host ends during the wait and the server comes up. After the restart nobody touches
// the download: its retry still comes, at its time, and the file arrives whole.
TEST_F(RetryRestart, ARetryDueAfterTheProgramEndedStillComes) {
  const std::string bytes = test_bytes(200000, 7);
  const struct {
    const char* name;
    int signal;
  } cases[] = {
      {"killed", SIGKILL},
      {"closed in order", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root / "data");
    std::filesystem::remove_all(downloads);
    std::filesystem::create_directories(downloads);

    DownPort down;
    ASSERT_NE(down.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(down.port()) + "/file.bin";
    ASSERT_EQ(host.start(root, token), "");
    std::string id;
    {
      EventReader events(host);
      id = host.ok("add_download", json{{"req", {{"url", url}}}})["id"].get<std::string>();
      ASSERT_TRUE(events.wait("download:upsert", [&](const json& p) {
        return p["id"] == id && p["status"] == "queued" && p["error"].is_string() &&
               p["error"].get<std::string>().starts_with("Retrying in 5s: ");
      }, 30s));
    }
    const int code = host.end_by(c.signal, 20s);
    if (c.signal == SIGKILL) EXPECT_EQ(code, -1);
    else EXPECT_EQ(code, 0);

    // The end landed while the download waited: that is what the list holds.
    const auto stored = stored_list();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["status"], "queued");
    EXPECT_TRUE(stored[0]["error"].get<std::string>().starts_with("Retrying in 5s: ")) << stored[0]["error"];
    const auto due_ms = stored[0]["priority"].get<std::int64_t>();

    auto file = std::make_shared<ServedFile>();
    file->options.body = bytes;
    TestHttpServer server("127.0.0.1", down.port());
    server.route("/file.bin", serve_file(file));
    down.release();

    ASSERT_EQ(host.start(root, token), "");
    EventReader events(host);
    const auto completed =
        events.wait("download:completed", [&](const json& p) { return p["id"] == id; }, 30s);
    EXPECT_TRUE(completed) << "the download was left waiting after the restart";
    if (!completed) {
      host.stop();
      continue;
    }
    // Not before its time: the retry was woken by its due time, not started at once.
    ASSERT_FALSE(server.requests().empty());
    const auto first_request = server.requests().front().at;
    const auto wall_at_request =
        std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - first_request);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(wall_at_request.time_since_epoch()).count(),
              due_ms - 1000);
    const auto target = std::filesystem::path((*completed)["dir"].get<std::string>()) /
                        (*completed)["fileName"].get<std::string>();
    EXPECT_EQ(sha256_file(target.string()), sha256_hex(bytes));
    host.stop();
  }
}

}  // namespace
}  // namespace velloran::testing
