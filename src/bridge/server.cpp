/*
 * Runs the loopback server that carries extension messages to the handler. start_bridge binds a
 * port, publishes it with a fresh token in bridge.json, and then starts the accept loop. The loop
 * turns away peers it does not accept and those above the connection limit, and starts one serve
 * coroutine for each of the rest. serve reads one request, has it judged, writes one reply and
 * closes. The acceptor and each socket have their own strand, and `active`, shared between them,
 * is atomic. Running coroutines hold a shared_ptr to the server, so it must be owned by one before
 * accepting starts.
 */
#include "bridge/server.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/rand.h>

#include "json/utf8.h"
#include "log/log.h"
#include "native_host/bridge_client.h"
#include "native_host/socket_owner.h"
#include "runtime/detached.h"
#include "store/write_atomic.h"

namespace velloran::bridge {
namespace {

using asio::ip::tcp;

std::shared_ptr<spdlog::logger> logger() { return log::get("velloran_lib::bridge"); }

bool is_loopback(const tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && a.to_v6().is_loopback();
}

// True when the peer's socket was opened by a user other than the one this program runs as.
// Loopback is open to every local user; the token keeps them from being served, and this keeps
// them from taking the connection slots that our own host needs.
bool from_another_user(const tcp::socket& socket, const tcp::endpoint& peer) {
  asio::error_code ec;
  const auto local = socket.local_endpoint(ec);
  // When an endpoint cannot be read or is not IPv4, the peer counts as another user; an owner that
  // cannot be found is treated the same below.
  if (ec || !peer.address().is_v4() || !local.address().is_v4()) return true;
  const auto owner = native_host::tcp_socket_owner({peer.address().to_v4().to_uint(), peer.port()},
                                                   {local.address().to_v4().to_uint(), local.port()});
  return !owner || owner->uid != ::geteuid();
}

// Only takes the count down; accept_loop has already raised it. As a destructor it covers every
// way out of serve, so a slot is not lost on an early return or an exception.
struct ActiveGuard {
  std::atomic<std::size_t>& count;
  ~ActiveGuard() { --count; }
};

}  // namespace

std::optional<std::string> make_bridge_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  // Each byte gives two digits, high half first: 0xAF becomes "af". The 32 bytes make a token of
  // 64 characters.
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 0x0F]);
  }
  return token;
}

BridgeServer::BridgeServer(tcp::acceptor acceptor, std::shared_ptr<Manager> manager, EventSink sink, std::string token,
                           BridgeOptions options)
    : acceptor(std::move(acceptor)),
      manager(std::move(manager)),
      sink(std::move(sink)),
      token_(std::move(token)),
      options(std::move(options)) {
  // `this->` is needed: the plain name is the parameter, which has already been moved from. The
  // acceptor must be bound by now, or there is no port to read.
  port_ = this->acceptor.local_endpoint().port();
}

void BridgeServer::start_accepting() {
  spawn_detached(acceptor.get_executor(), accept_loop(), "bridge accept loop");
}

void BridgeServer::stop() {
  // Closing is posted to the acceptor's strand so that it cannot run alongside accept_loop. It
  // ends a pending accept with an error, and the loop then finds the acceptor closed and returns.
  // Connections already being served carry on.
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    asio::error_code ec;
    self->acceptor.close(ec);
  });
}

void BridgeServer::remove_bridge_file() const {
  const auto path = manager->dataDir / "bridge.json";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  in.close();
  const auto info = native_host::parse_bridge_info(bytes.str());
  // Both pid and token must match, so a file that another running instance has since written stays
  // in place.
  if (info && info->pid == static_cast<std::uint32_t>(::getpid()) && info->token == token_) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

asio::awaitable<void> BridgeServer::accept_loop() {
  auto self = shared_from_this();
  // The cast holds only because the acceptor was created on an io_context, as start_bridge does.
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(asio::make_strand(io));
    asio::error_code ec;
    co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      ++accept_failures;
      // Without the pause, an error that persists, such as running out of file descriptors, would
      // make this loop spin. The acceptor is checked again afterwards because stop may have closed
      // it meanwhile.
      asio::steady_timer pause(acceptor.get_executor(), options.accept_backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor.is_open()) co_return;
      continue;
    }
    asio::error_code peer_ec;
    const auto peer = socket->remote_endpoint(peer_ec);
    if (peer_ec || !is_loopback(peer) || from_another_user(*socket, peer)) {
      // Closed at once, before it counts against the cap: nothing read, nothing written.
      socket->set_option(asio::socket_base::linger(true, 0), ec);
      socket->close(ec);
      continue;
    }
    if (active.load() >= options.max_connections) {
      // Reset at once without reading: the client sees its request was never taken and retries.
      socket->set_option(asio::socket_base::linger(true, 0), ec);
      socket->close(ec);
      continue;
    }
    // Counted here and not in serve, which may start later on another strand: otherwise several
    // sockets could pass the limit check before the first was counted.
    ++active;
    spawn_detached(socket->get_executor(), serve(socket), "bridge connection");
  }
}

asio::awaitable<void> BridgeServer::serve(std::shared_ptr<tcp::socket> socket) {
  auto self = shared_from_this();
  ActiveGuard guard{active};
  const auto fail = [&](const std::string& what) {
    logger()->debug("bridge connection: {}", what);
    asio::error_code ec;
    socket->close(ec);
  };

  // Read the request line within the time limit; the timer closes the socket when it runs out.
  RequestCollector collector(options.request_cap);
  // Shared with the timer's handler, which may still be queued when this task ends.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, options.read_limit);
  timer.async_wait([socket, timed_out](asio::error_code ec) {
    if (ec) return;
    *timed_out = true;
    asio::error_code ignored;
    socket->cancel(ignored);
  });
  char buffer[8192];
  asio::error_code read_ec;
  while (!collector.complete()) {
    const std::size_t n =
        co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, read_ec));
    // Bytes are fed before the error is looked at. End of stream also ends a request, so a client
    // may close its sending side instead of sending a line feed.
    if (n > 0) collector.feed(std::string_view(buffer, n));
    if (read_ec) break;
  }
  timer.cancel();
  // Checked before read_ec, because the timer's cancel also makes the read fail and would be
  // logged as a plain aborted operation.
  if (*timed_out) co_return fail("no request within the time limit");
  if (read_ec && read_ec != asio::error::eof) co_return fail(read_ec.message());
  if (!json::is_valid_utf8(collector.text())) co_return fail("request is not UTF-8");

  Judged judged = judge_request(collector.text(), collector.over_cap(), token_);
  nlohmann::json reply;
  if (judged.verdict != Verdict::pass) {
    reply = refusal(judged.verdict);
  } else {
    const auto& msg = judged.envelope.msg;
    // Copied now because `msg` refers to the value that is moved into the handler below, and the
    // log line needs the type afterwards.
    std::string type = "?";
    if (msg.is_object()) {
      if (const auto it = msg.find("type"); it != msg.end() && it->is_string()) type = it->get<std::string>();
    }
    const auto started = std::chrono::steady_clock::now();
    try {
      reply = co_await handle_extension_message(manager, sink, std::move(judged.envelope.msg), options.probe);
    } catch (const std::exception& e) {
      // An exception from the handler closes the connection with no reply line.
      co_return fail(e.what());
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const auto ok = reply.find("ok");
    // A reply without a boolean "ok" is logged as false; the reply itself is sent unchanged.
    const bool ok_value = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
    const char* family = judged.envelope.origin.starts_with("chrome-extension://") ? "chromium" : "firefox";
    logger()->info("bridge: {} from {} in {} ms ok={}", type, family, ms, ok_value);
  }

  asio::error_code write_ec;
  // The temporary string lasts until this whole expression ends, including the wait. Building the
  // buffer in an earlier statement would leave it pointing at freed text.
  co_await asio::async_write(*socket, asio::buffer(reply_line(reply)), asio::redirect_error(asio::use_awaitable, write_ec));
  if (write_ec) co_return fail(write_ec.message());

  if (collector.over_cap()) {
    // Drop what the client still sends, for a bounded time, so it reads the refusal rather
    // than a reset.
    asio::error_code ec;
    // Only the sending side is shut down, so the client sees the end of the reply while its
    // remaining bytes can still be read. Closing with unread data could reset the connection and
    // lose the reply.
    socket->shutdown(tcp::socket::shutdown_send, ec);
    timer.expires_after(options.drain_limit);
    timer.async_wait([socket](asio::error_code e) {
      if (e) return;
      asio::error_code ignored;
      socket->cancel(ignored);
    });
    std::size_t dropped = 0;
    // The limit is tested before each read of up to 8192 bytes, so the total can pass drain_bytes
    // by at most 8191. The timer bounds a client that sends slowly or not at all.
    while (dropped < options.drain_bytes) {
      const std::size_t n =
          co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      dropped += n;
      if (ec) break;
    }
    timer.cancel();
  }
  asio::error_code ec;
  socket->shutdown(tcp::socket::shutdown_both, ec);
  socket->close(ec);
}

std::variant<std::shared_ptr<BridgeServer>, std::string> start_bridge(std::shared_ptr<Manager> manager, EventSink sink,
                                                                      BridgeOptions options) {
  auto& io = manager->runtime.context();
  tcp::acceptor acceptor(asio::make_strand(io));
  asio::error_code ec;
  // Port 0 lets the system pick a free port, which is read back once the acceptor is bound.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  const auto port = acceptor.local_endpoint(ec).port();
  if (ec) return ec.message();
  auto token = make_bridge_token();
  if (!token) return std::string("no random bytes for the bridge token");
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // write_atomic makes the file 0600; the data folder itself is 0700.
  const FileError written = write_atomic(manager->dataDir / "bridge.json", bridge_info_text(port, *token, pid));
  // The acceptor is already listening when the file appears, so a client that reads it at once can
  // connect and wait in the backlog. Returning here destroys the acceptor and frees the port.
  if (!written.ok()) return written.message;
  auto server = std::make_shared<BridgeServer>(std::move(acceptor), std::move(manager), std::move(sink),
                                               std::move(*token), std::move(options));
  logger()->info("bridge listening on 127.0.0.1:{}", port);
  server->start_accepting();
  return server;
}

}  // namespace velloran::bridge
