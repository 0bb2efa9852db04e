#include "http/transfer_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "http/text.h"
#include "log/log.h"

namespace velloran {
namespace {
using Clock = Transfer::Clock;
}

SslSessions::SslSessions() : share(curl_share_init()) {
  if (!share) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SslSessions::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SslSessions::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

SslSessions::~SslSessions() {
  if (share) curl_share_cleanup(share);
}

void SslSessions::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<SslSessions*>(self)->mutexes[data].lock();
}

void SslSessions::unlock(CURL*, curl_lock_data data, void* self) { static_cast<SslSessions*>(self)->mutexes[data].unlock(); }

Transfer::Transfer() : easy(curl_easy_init()) {}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

void Transfer::notify() {
  // Under the lock, so that no copy of the wake-up outlives the waiter's reset of it: the wake-up
  // belongs to the waiter's executor, which may be gone by the time this thread lets go.
  std::lock_guard lock(mutex);
  if (waker) waker->notify();
}

RequestError request_error_from_curl(CURLcode code, const char* detail, long connect_code, long proxy_error) {
  RequestError error;
  // The proxy refused the login: its 407 to CONNECT ("CONNECT tunnel failed, response 407"; some
  // proxies, tinyproxy among them, answer a wrong password with 401 there), or a SOCKS5 server
  // that rejected the user name and password or accepts none of our methods (it wants a login
  // and we have none). An answer to CONNECT is always the proxy's own.
  const bool login_refused = connect_code == 407 || connect_code == 401 || proxy_error == CURLPX_USER_REJECTED ||
                             proxy_error == CURLPX_NO_AUTH;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: error.kind = RequestError::Kind::timeout; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY: error.kind = RequestError::Kind::connect; break;
    // The peer's certificate chain or name did not verify (curl folds an unknown issuer, an
    // expired certificate and a wrong name into this one code).
    case CURLE_PEER_FAILED_VERIFICATION: error.kind = RequestError::Kind::certificate; break;
    case CURLE_TOO_MANY_REDIRECTS: error.kind = RequestError::Kind::redirects; break;
    // Only http and https are ever asked for, so this is a redirect to another kind of address,
    // unless curl found no HTTP status line at all (it then takes the bytes for HTTP/0.9).
    case CURLE_UNSUPPORTED_PROTOCOL:
      error.kind = detail && std::string_view(detail).find("HTTP/0.9") != std::string_view::npos
                       ? RequestError::Kind::malformed
                       : RequestError::Kind::scheme;
      break;
    case CURLE_WEIRD_SERVER_REPLY: error.kind = RequestError::Kind::malformed; break;
    default: break;
  }
  if (login_refused && code != CURLE_OK) error.kind = RequestError::Kind::proxy_login;
  error.ended_early = code == CURLE_PARTIAL_FILE;
  error.description = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  return error;
}

TransferEngine::TransferEngine() {
  static const bool global_init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  multi = global_init ? curl_multi_init() : nullptr;
  // Without a transfer loop the program cannot fetch anything; it stops with the usual text.
  if (!multi) throw std::runtime_error("http client");
  sessions = std::make_shared<SslSessions>();
  // Idle connections kept for reuse; a download's connections all go to one host.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  thread = std::thread([this] { run(); });
}

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  curl_multi_wakeup(multi);
  thread.join();
  curl_multi_cleanup(multi);
}

void TransferEngine::post(Command command) {
  {
    std::lock_guard lock(mutex);
    commands.push_back(std::move(command));
  }
  curl_multi_wakeup(multi);
}

void TransferEngine::start(std::shared_ptr<Transfer> transfer) {
  post({Command::Kind::start, std::move(transfer)});
}

void TransferEngine::attach(std::shared_ptr<Transfer> transfer, BodySink* sink,
                            std::optional<std::chrono::nanoseconds> stall) {
  post({Command::Kind::attach, std::move(transfer), sink, stall});
}

void TransferEngine::abort(std::shared_ptr<Transfer> transfer, BodyEnd::Kind why) {
  post({Command::Kind::abort, std::move(transfer), nullptr, std::nullopt, why});
}

void TransferEngine::resume(std::shared_ptr<Transfer> transfer) { post({Command::Kind::resume, std::move(transfer)}); }

void TransferEngine::hold(Transfer& t) {
  t.held = true;
  // The sink may call back at once (room came meanwhile) or later from its own thread; either
  // way the engine's thread resumes the transfer. A transfer that ended meanwhile is left alone.
  std::weak_ptr<TransferEngine> engine = weak_from_this();
  std::weak_ptr<Transfer> transfer;
  for (const auto& p : active)
    if (p.get() == &t) transfer = p;
  t.sink->when_ready([engine, transfer] {
    auto e = engine.lock();
    auto tr = transfer.lock();
    if (e && tr) e->resume(std::move(tr));
  });
}

void TransferEngine::publish_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  {
    std::lock_guard lock(t.mutex);
    t.head.status = static_cast<std::uint16_t>(status);
    t.head.final_url = url ? url : "";
    t.head.headers = t.headers;
    t.head_ready = true;
  }
  t.notify();
}

size_t TransferEngine::on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  t.last_read = Clock::now();
  std::string_view line(data, len);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): only the last one's headers count.
    t.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

namespace {

// The backlog is looked at once per this many body bytes of a connection: often enough to be
// current on a fast one, one system call per 256 KiB.
constexpr std::size_t backlog_interval = 256 * 1024;

std::uint16_t local_port(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

}  // namespace

curl_socket_t TransferEngine::open_socket(void* engine, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec from the start: a child started meanwhile by another thread never holds it.
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  static_cast<TransferEngine*>(engine)->sockets[socket] = 0;
  return socket;
}

int TransferEngine::close_socket(void* engine, curl_socket_t socket) {
  static_cast<TransferEngine*>(engine)->sockets.erase(socket);
  return ::close(socket);
}

std::uint64_t TransferEngine::backlog_of(CURL* easy) {
  long port = 0;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0) return 0;
  for (auto& [socket, known] : sockets) {
    // A socket curl closed without us (its own cleanup) may have left its number to another.
    if (known == port && local_port(socket) != port) known = 0;
    if (known == 0) known = local_port(socket);
    if (known != port) continue;
    int queued = 0;
    if (::ioctl(socket, FIONREAD, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::uint64_t>(queued);
  }
  return 0;
}

size_t TransferEngine::on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  const auto now = Clock::now();
  t.last_read = now;
  switch (t.phase) {
    case Transfer::Phase::head:
      // The first body bytes: the head is complete. Hold the body until someone reads it.
      t.phase = Transfer::Phase::waiting_sink;
      publish_head(t);
      return CURL_WRITEFUNC_PAUSE;
    case Transfer::Phase::waiting_sink:
    case Transfer::Phase::done: return CURL_WRITEFUNC_PAUSE;
    case Transfer::Phase::streaming: break;
  }
  if (t.stop_pending) return CURL_WRITEFUNC_PAUSE;
  const auto verdict = t.sink->on_chunk(std::span<const char>(data, len));
  switch (verdict.kind) {
    case ChunkVerdict::Kind::take:
      t.last_chunk = now;
      t.since_backlog += len;
      if (t.since_backlog >= backlog_interval) {
        t.since_backlog = 0;
        t.sink->on_backlog(t.engine->backlog_of(t.easy));
      }
      return len;
    case ChunkVerdict::Kind::pause:
      t.sink_paused = true;
      t.resume_at = now + verdict.pause_for;
      return CURL_WRITEFUNC_PAUSE;
    case ChunkVerdict::Kind::hold:
      t.hold_pending = true;
      return CURL_WRITEFUNC_PAUSE;
    case ChunkVerdict::Kind::stop:
      // Paused rather than failed: the loop removes the transfer right after this call, which
      // keeps curl's own error paths (and any later delivery) out of it.
      t.stop_pending = true;
      return CURL_WRITEFUNC_PAUSE;
  }
  return len;
}

void TransferEngine::remove(Transfer& t) {
  curl_multi_remove_handle(multi, t.easy);
  active.erase(std::remove_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == &t; }),
               active.end());
}

void TransferEngine::finish(Transfer& t, BodyEnd end, std::optional<RequestError> error) {
  if (t.phase == Transfer::Phase::done) return;
  const bool had_head = t.phase != Transfer::Phase::head;
  t.phase = Transfer::Phase::done;
  t.sink = nullptr;
  {
    std::lock_guard lock(t.mutex);
    t.finished = true;
    t.end = std::move(end);
    if (!had_head) t.error = std::move(error);
  }
  t.notify();
}

void TransferEngine::apply(Command& c) {
  auto& t = *c.transfer;
  switch (c.kind) {
    case Command::Kind::start: {
      t.added = t.last_read = Clock::now();
      curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &TransferEngine::on_header);
      curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
      curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &TransferEngine::on_write);
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &TransferEngine::open_socket);
      curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferEngine::close_socket);
      curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
      if (sessions->handle()) {
        t.sessions = sessions;
        curl_easy_setopt(t.easy, CURLOPT_SHARE, sessions->handle());
      }
      t.engine = this;
      active.push_back(c.transfer);
      if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
        active.pop_back();
        finish(t, {BodyEnd::Kind::failed, {}}, RequestError{RequestError::Kind::other, "could not start the request"});
      }
      break;
    }
    case Command::Kind::attach:
      if (t.phase != Transfer::Phase::waiting_sink) break;  // ended meanwhile; the reader was notified
      t.phase = Transfer::Phase::streaming;
      t.sink = c.sink;
      t.stall = c.stall;
      t.last_chunk = t.last_read = Clock::now();
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      break;
    case Command::Kind::abort:
      if (t.phase == Transfer::Phase::done) break;
      remove(t);
      finish(t, {c.why, {}}, std::nullopt);
      break;
    case Command::Kind::resume:
      if (t.phase != Transfer::Phase::streaming || !t.held) break;
      t.held = false;
      // The time spent held was the disk's, not the connection's.
      t.last_chunk = t.last_read = Clock::now();
      // May deliver the waiting chunk at once; a new hold or a stop is handled by check_timers.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      break;
  }
}

void TransferEngine::check_timers() {
  const auto now = Clock::now();
  // Copy: resuming or ending a transfer changes the list.
  auto list = active;
  for (auto& p : list) {
    auto& t = *p;
    if (t.phase == Transfer::Phase::done) continue;
    if (t.stop_pending) {
      remove(t);
      finish(t, {BodyEnd::Kind::stopped, {}}, std::nullopt);
      continue;
    }
    if (t.hold_pending) {
      t.hold_pending = false;
      if (t.phase == Transfer::Phase::streaming) hold(t);
    }
    if (t.held) continue;  // neither stalled nor idle: it waits for the disk
    if (t.phase == Transfer::Phase::streaming && t.sink_paused) {
      if (now >= t.resume_at) {
        t.sink_paused = false;
        t.last_chunk = t.last_read = now;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        if (t.stop_pending) {
          remove(t);
          finish(t, {BodyEnd::Kind::stopped, {}}, std::nullopt);
        } else if (t.hold_pending) {
          t.hold_pending = false;
          hold(t);
        }
      }
      continue;
    }
    if (t.phase == Transfer::Phase::waiting_sink) continue;
    if (t.phase == Transfer::Phase::streaming && t.stall && now - t.last_chunk > *t.stall) {
      remove(t);
      finish(t, {BodyEnd::Kind::stalled, {}}, std::nullopt);
      continue;
    }
    // The read time limit runs once the connection stands (the connect limit covers the rest).
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) continue;
    const auto base = std::max(t.last_read, t.added + std::chrono::microseconds(pretransfer));
    if (now - base > t.read_timeout) {
      remove(t);
      RequestError error{RequestError::Kind::timeout, "Operation timed out"};
      finish(t, {BodyEnd::Kind::failed, error}, error);
    }
  }
}

void TransferEngine::collect_done() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode code = msg->data.result;
    if (!t) continue;
    auto keep = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == t; });
    if (keep == active.end()) continue;
    auto hold = *keep;  // keeps the transfer alive through remove()
    remove(*t);
    if (code == CURLE_OK) {
      if (t->phase == Transfer::Phase::head) {
        t->phase = Transfer::Phase::waiting_sink;
        publish_head(*t);
      }
      finish(*t, {BodyEnd::Kind::complete, {}}, std::nullopt);
    } else {
      long connect_code = 0;
      long proxy_error = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PROXY_ERROR, &proxy_error);
      auto error = request_error_from_curl(code, t->error_buffer, connect_code, proxy_error);
      finish(*t, {BodyEnd::Kind::failed, error}, error);
    }
  }
}

namespace {
constexpr long kIdleWaitMs = 60'000;
}  // namespace

void TransferEngine::run() {
  for (;;) {
    std::vector<Command> pending;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      pending.swap(commands);
    }
    for (auto& c : pending) apply(c);
    int running = 0;
    curl_multi_perform(multi, &running);
    collect_done();
    check_timers();
    // Sleep until curl wants us, a paused transfer may resume, or at most 100 ms (timers). With
    // no transfer there are no timers of ours: only curl's own, or a command (which wakes the
    // poll), ends the wait, so an idle program does not wake ten times a second.
    long timeout = active.empty() ? kIdleWaitMs : 100;
    long curl_timeout = -1;
    curl_multi_timeout(multi, &curl_timeout);
    if (curl_timeout >= 0) timeout = std::min(timeout, curl_timeout);
    const auto now = Clock::now();
    for (const auto& p : active) {
      if (p->phase == Transfer::Phase::streaming && p->sink_paused) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(p->resume_at - now).count();
        timeout = std::min(timeout, std::max(0L, static_cast<long>(ms)));
      }
      if (p->stop_pending || p->hold_pending) timeout = 0;
    }
    if (timeout > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
  }
  // Shutdown: every transfer still under way ends as cancelled.
  auto list = active;
  for (auto& p : list) {
    remove(*p);
    finish(*p, {BodyEnd::Kind::cancelled, {}}, std::nullopt);
  }
}

}  // namespace velloran
