// The loopback bridge inside the application: a TCP listener on 127.0.0.1 (port chosen by the
// system) on the task runtime, one JSON request line and one reply line per connection, proven
// by the per-start token that bridge.json (0600, in the 0700 data folder) hands to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <asio/ip/tcp.hpp>

#include "bridge/handler.h"
#include "bridge/protocol.h"
#include "manager/manager.h"

namespace velloran::bridge {

// Every wait and limit of the server, in one place so tests can shorten them.
struct BridgeOptions {
  // For the whole request line. Our host writes it at once, so a connection that stays silent
  // this long only holds one of the slots below.
  std::chrono::milliseconds read_limit{2'000};
  std::size_t max_connections = 32;              // beyond this a connection is reset unread
  // The pause after a failed accept (out of file descriptors): the connection waiting in the
  // backlog would otherwise make every new accept fail at once, in a busy loop.
  std::chrono::milliseconds accept_backoff{100};
  std::size_t request_cap = kRequestCap;
  // After refusing an oversized request, what is still coming is read and dropped for at most
  // this long, so the refusal reaches a client that is still writing instead of a reset.
  std::chrono::milliseconds drain_limit{2'000};
  std::size_t drain_bytes = 8 * 1'048'576;
  MediaProbe probe;  // the video engine's page probe, when there is one
};

class BridgeServer : public std::enable_shared_from_this<BridgeServer> {
 public:
  BridgeServer(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Manager> manager, EventSink sink,
               std::string token, BridgeOptions options);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] std::size_t connections() const { return active.load(); }
  [[nodiscard]] std::uint64_t accept_errors() const { return accept_failures.load(); }
  // Closes the listener; connections being served finish.
  void stop();
  // Removes bridge.json when it still names this process (orderly exit).
  void remove_bridge_file() const;

  void start_accepting();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket);

  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<Manager> manager;
  EventSink sink;
  std::string token_;
  BridgeOptions options;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> active{0};
  std::atomic<std::uint64_t> accept_failures{0};
};

// Binds, makes the token, writes bridge.json in the manager's data folder and starts accepting
// on the manager's runtime. The error text when any step fails (the bridge then stays off).
[[nodiscard]] std::variant<std::shared_ptr<BridgeServer>, std::string> start_bridge(std::shared_ptr<Manager> manager,
                                                                                    EventSink sink,
                                                                                    BridgeOptions options = {});

// 32 random bytes as 64 lower-case hex digits; nothing when the random source fails.
[[nodiscard]] std::optional<std::string> make_bridge_token();

}  // namespace velloran::bridge
