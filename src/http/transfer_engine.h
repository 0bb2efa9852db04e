// The one event-driven transfer loop: a dedicated thread runs a curl multi handle that carries
// every HTTP connection of the process. Coroutines hand it transfers and commands and are woken
// when heads arrive and bodies end. Received bytes go from here to the disk writer's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "http/client.h"
#include "runtime/wakeup.h"

namespace velloran {

// One request in flight. Fields marked "loop" are touched only by the engine's thread; the rest
// under `mutex`.
class TransferEngine;

// The TLS sessions every connection of the engine offers to resume (curl keys each by host, port
// and certificate settings). A later connection to a server then skips the full handshake: the
// server's certificate chain is neither sent nor checked again. Kept alive by each transfer that
// uses it, whose handle may be cleaned up on any thread after the engine is gone.
class SslSessions {
 public:
  SslSessions();
  ~SslSessions();
  SslSessions(const SslSessions&) = delete;
  SslSessions& operator=(const SslSessions&) = delete;
  [[nodiscard]] CURLSH* handle() const { return share; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);
  CURLSH* share = nullptr;
  std::mutex mutexes[CURL_LOCK_DATA_LAST];
};

struct Transfer {
  using Clock = std::chrono::steady_clock;
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Released after the handle's cleanup, which still reaches into it.
  std::shared_ptr<SslSessions> sessions;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds read_timeout{20'000};

  // loop
  enum class Phase { head, waiting_sink, streaming, done };
  Phase phase = Phase::head;
  std::vector<std::pair<std::string, std::string>> headers;
  BodySink* sink = nullptr;
  std::optional<std::chrono::nanoseconds> stall;
  bool sink_paused = false;  // the limiter's pause, until resume_at
  bool held = false;         // waiting for the sink (the disk writer) to call back
  bool hold_pending = false;  // the sink asked for a hold inside curl's callback
  bool stop_pending = false;
  // Body bytes taken since the sink last heard of the backlog. A connection's queue says
  // something only once it has carried a while: at its first bytes it is empty either way.
  std::size_t since_backlog = 0;
  TransferEngine* engine = nullptr;
  Clock::time_point added{}, last_read{}, last_chunk{}, resume_at{};

  // shared
  std::mutex mutex;
  bool head_ready = false;
  ResponseHead head;
  bool finished = false;
  BodyEnd end;
  std::optional<RequestError> error;  // failure before the head arrived
  // The waiting coroutine's wake-up, set for each wait and reset by the waiter when it ends: the
  // transfer may be let go of on the engine's thread, after the waiter's executor is gone.
  std::optional<Wakeup> waker;

  void notify();
};

class TransferEngine : public std::enable_shared_from_this<TransferEngine> {
 public:
  TransferEngine();
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  void start(std::shared_ptr<Transfer> transfer);
  // Lets a paused body flow into `sink`.
  void attach(std::shared_ptr<Transfer> transfer, BodySink* sink, std::optional<std::chrono::nanoseconds> stall);
  // Ends a transfer early; it finishes with `why` unless it has already finished.
  void abort(std::shared_ptr<Transfer> transfer, BodyEnd::Kind why);
  // Lets a held body flow again.
  void resume(std::shared_ptr<Transfer> transfer);

 private:
  struct Command {
    enum class Kind { start, attach, abort, resume } kind;
    std::shared_ptr<Transfer> transfer;
    BodySink* sink = nullptr;
    std::optional<std::chrono::nanoseconds> stall;
    BodyEnd::Kind why = BodyEnd::Kind::cancelled;
  };
  void post(Command command);
  void run();
  void apply(Command& command);
  void finish(Transfer& t, BodyEnd end, std::optional<RequestError> error);
  void remove(Transfer& t);
  void check_timers();
  void hold(Transfer& t);
  void collect_done();
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static void publish_head(Transfer& t);
  static curl_socket_t open_socket(void* engine, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* engine, curl_socket_t socket);
  // Bytes waiting in the socket of the transfer's connection.
  std::uint64_t backlog_of(CURL* easy);

  CURLM* multi = nullptr;
  std::shared_ptr<SslSessions> sessions;
  std::mutex mutex;
  std::vector<Command> commands;
  bool stopping = false;
  std::vector<std::shared_ptr<Transfer>> active;  // loop
  // The sockets curl opened through us, with their local ports once looked up (0 until then):
  // curl names a transfer's connection only by its local port while the transfer runs.
  std::unordered_map<curl_socket_t, std::uint16_t> sockets;  // loop
  std::thread thread;
};

// Classifies a curl result for the user's text. `connect_code` is the proxy's answer to CONNECT
// (CURLINFO_HTTP_CONNECTCODE) and `proxy_error` curl's reason for a SOCKS failure
// (CURLINFO_PROXY_ERROR), 0 when none.
[[nodiscard]] RequestError request_error_from_curl(CURLcode code, const char* detail, long connect_code = 0,
                                                   long proxy_error = 0);

}  // namespace velloran
