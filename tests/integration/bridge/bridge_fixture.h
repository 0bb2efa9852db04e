// A real bridge server over a real Manager and dispatcher, and a raw loopback client that sends
// bytes and reads until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bridge/server.h"
#include "commands_fixture.h"
#include "native_host/extension_id.h"

namespace velloran::testing {

inline const std::string kOrigin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";

struct RawReply {
  std::string bytes;
  bool reset = false;  // the connection was reset before any byte came
};

class BridgeFixture : public CommandsFixture {
 protected:
  // Null until start_bridge() succeeds. The port, the token and the request helpers all read it,
  // so a test starts the bridge before it sends anything.
  std::shared_ptr<bridge::BridgeServer> bridge;
  bridge::BridgeOptions options;
  // Guards both event lists below: the callbacks append under it and the accessors copy under it.
  std::mutex bridge_mutex;
  std::vector<std::pair<std::string, nlohmann::json>> bridge_log;
  // The manager's events (ticks left out) and the bridge's, in the order they were emitted.
  std::vector<std::pair<std::string, nlohmann::json>> emitted;

  void SetUp() override {
    on_emit = [this](std::string_view name, const nlohmann::json& payload) {
      if (name == "downloads:tick") return;
      std::lock_guard lock(bridge_mutex);
      emitted.emplace_back(std::string(name), payload);
    };
    bridge_events = [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(bridge_mutex);
      bridge_log.emplace_back(std::string(name), payload);
      emitted.emplace_back(std::string(name), payload);
    };
    CommandsFixture::SetUp();
  }
  void TearDown() override {
    // The server works on the manager, so it is stopped and released before the base fixture tears
    // down.
    if (bridge) bridge->stop();
    bridge.reset();
    CommandsFixture::TearDown();
  }

  // Hands over the options as they are at this moment, so a test changes them before the call. On
  // failure the variant holds the error text, which the assertion prints, and `bridge` keeps its
  // former value.
  void start_bridge() {
    auto started = bridge::start_bridge(manager, bridge_events, options);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<bridge::BridgeServer>>(started)) << std::get<std::string>(started);
    bridge = std::get<std::shared_ptr<bridge::BridgeServer>>(started);
  }

  // Returns a copy, so the caller can walk it without the lock while new events are still being
  // appended.
  std::vector<std::pair<std::string, nlohmann::json>> bridge_events_seen() {
    std::lock_guard lock(bridge_mutex);
    return bridge_log;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events_emitted() {
    std::lock_guard lock(bridge_mutex);
    return emitted;
  }

  int connect_bridge() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(bridge->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // The limit applies to each wait for data, not to the whole read. A timeout ends the loop like a
  // close does, so the caller gets whatever came until then.
  static RawReply read_to_end(int fd, int limit_ms = 20'000) {
    RawReply r;
    char buf[8192];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, limit_ms) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        r.reset = r.bytes.empty() && errno == ECONNRESET;
        break;
      }
      if (n == 0) break;
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }

  // Sends the bytes (closing the sending side when `close_send`) and reads the whole answer.
  RawReply exchange(const std::string& bytes, bool close_send = false) {
    const int fd = connect_bridge();
    // Sending runs on its own thread so that a reply can be read while a large request is still
    // going out. If the server closes early, MSG_NOSIGNAL turns the broken pipe into a failed
    // send, which ends the loop.
    std::thread writer([fd, &bytes, close_send] {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // Closes only the sending half: the server sees the end of the input and the reply can still
      // come back.
      if (close_send) ::shutdown(fd, SHUT_WR);
    });
    RawReply r = read_to_end(fd);
    // The writer uses both the descriptor and the caller's string, so it must be done before the
    // descriptor is closed.
    writer.join();
    ::close(fd);
    return r;
  }

  std::string request(const nlohmann::json& msg, const std::string& origin = kOrigin) {
    // dump() escapes line feeds inside strings, so the one added at the end is the only one and
    // marks the end of the request.
    nlohmann::json envelope{{"msg", msg}, {"origin", origin}, {"token", bridge->token()}};
    return envelope.dump() + "\n";
  }
  // The reply to one message, parsed.
  nlohmann::json send(const nlohmann::json& msg) {
    const RawReply r = exchange(request(msg));
    EXPECT_FALSE(r.bytes.empty());
    EXPECT_EQ(r.bytes.back(), '\n');
    return nlohmann::json::parse(r.bytes);
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace velloran::testing
