// The shared HTTP client: a proxy choice and fixed connection rules over the one transfer engine
// that carries every connection of the program. Requests are sent from coroutines; a response's
// body is streamed into a sink on the engine's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/error_text.h"
#include "http/probe.h"
#include "http/request.h"
#include "runtime/cancel.h"

namespace velloran {

class TransferEngine;
struct Transfer;

// Time limits of every request; tests shorten them.
struct HttpTimeouts {
  std::chrono::milliseconds connect{15'000};
  // A read that delivers nothing for this long fails as a timeout.
  std::chrono::milliseconds read{20'000};
};

struct HttpClientOptions {
  HttpTimeouts timeouts;
  // The certificates trusted in place of the system's store (a test's own authority, or a bundle
  // that holds it beside the system's); empty for the system's store.
  std::string ca_file;
  // Off: a redirect answer comes back as it is, for callers that vet each hop themselves.
  bool follow_redirects = true;
};

// What a body sink tells the engine after each chunk.
struct ChunkVerdict {
  enum class Kind { take, pause, hold, stop };
  Kind kind = Kind::take;
  std::chrono::nanoseconds pause_for{0};  // for pause: the chunk is offered again after this
  static ChunkVerdict take() { return {}; }
  static ChunkVerdict pause(std::chrono::nanoseconds d) { return {Kind::pause, d}; }
  // Offered again once the sink calls back through `BodySink::when_ready` (the disk is busy).
  static ChunkVerdict hold() { return {Kind::hold, {}}; }
  static ChunkVerdict stop() { return {Kind::stop, {}}; }
};

// Receives a body's bytes on the engine's thread. A chunk is either taken whole, offered again
// after a pause (the limiter's way of holding a connection back), held until the sink is ready
// (the disk writer's way), or ends the body. A paused or held transfer is not counted as stalled
// or idle.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual ChunkVerdict on_chunk(std::span<const char> chunk) = 0;
  // After a hold: calls `resume` (from any thread, once) when a chunk may be offered again.
  virtual void when_ready(std::function<void()> resume) { resume(); }
  // Now and then while the body flows: how many of its bytes have already reached this machine
  // and wait in the connection's socket. A connection with a backlog is served faster than its
  // bytes are taken: it is not what keeps the download waiting.
  virtual void on_backlog(std::uint64_t bytes) { (void)bytes; }
};

struct BodyEnd {
  enum class Kind { complete, stopped, cancelled, stalled, failed };
  Kind kind = Kind::complete;
  RequestError error;  // for failed
};

// An answer whose status and headers have arrived; the body waits until read or dropped.
class HttpResponse {
 public:
  HttpResponse(std::shared_ptr<TransferEngine> engine, std::shared_ptr<Transfer> transfer, ResponseHead head);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  [[nodiscard]] const ResponseHead& head() const { return head_; }
  // What the head says of the body (its range, length, framing and coding), read once.
  [[nodiscard]] const AnswerHead& answer() const { return answer_; }

  // Streams the body into `sink` until it ends, the sink stops it, no chunk arrives for `stall`
  // (when given), or the signal is set. The sink is never called again after this returns.
  [[nodiscard]] asio::awaitable<BodyEnd> read_body(BodySink& sink, std::optional<std::chrono::nanoseconds> stall,
                                                   std::shared_ptr<CancelSignal> cancel);

 private:
  std::shared_ptr<TransferEngine> engine;
  std::shared_ptr<Transfer> transfer;
  ResponseHead head_;
  AnswerHead answer_;
  bool body_read = false;
};

struct SendResult {
  std::unique_ptr<HttpResponse> response;  // set on success
  std::optional<RequestError> error;       // set when the request failed
  bool cancelled = false;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<TransferEngine> engine, std::string proxy, std::string no_proxy, HttpClientOptions options);

  // Sends the request and waits for the status and headers (after redirects), racing `cancel`.
  [[nodiscard]] asio::awaitable<SendResult> send(HttpRequest request, std::shared_ptr<CancelSignal> cancel) const;

  // What curl is told, for tests: the proxy address ("" for none) and the bypass list.
  [[nodiscard]] const std::string& proxy() const { return proxy_; }
  [[nodiscard]] const std::string& no_proxy() const { return no_proxy_; }

  // Whether requests to this URL's origin go on connections of their own: learned from a
  // malformed answer there (a server that sends more than its length says spoils the next
  // answer on a kept-alive connection).
  [[nodiscard]] bool avoids_reuse(std::string_view url) const;

 private:
  std::shared_ptr<TransferEngine> engine;
  std::string proxy_;
  std::string no_proxy_;
  HttpClientOptions options;
  mutable std::mutex reuse_mutex;
  mutable std::set<std::string> no_reuse;  // origins
};

// Builds a client for a proxy text (empty for none) and a bypass text.
[[nodiscard]] std::shared_ptr<HttpClient> build_http_client(std::shared_ptr<TransferEngine> engine,
                                                            std::string_view proxy, std::string_view bypass,
                                                            HttpClientOptions options = {});

// The engine every client of the process shares, started on first use.
[[nodiscard]] std::shared_ptr<TransferEngine> shared_transfer_engine();

}  // namespace velloran
