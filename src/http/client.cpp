#include "http/client.h"

#include <asio/this_coro.hpp>

#include "http/proxy.h"
#include "http/text.h"
#include "http/transfer_engine.h"

namespace velloran {
namespace {

// Takes the waiter's wake-up back from the transfer when the wait ends, however it ends (its
// coroutine may also be destroyed unresumed with its executor): the transfer may be let go of
// later on the engine's thread, when that executor's timers are gone.
struct WakerReset {
  Transfer& transfer;
  ~WakerReset() {
    std::lock_guard lock(transfer.mutex);
    transfer.waker.reset();
  }
};

// Large reads cost far less CPU per byte on fast links; 512 KiB measured best.
constexpr long receive_buffer = 512 * 1024;

void configure(Transfer& t, const HttpRequest& request, const std::string& proxy, const std::string& no_proxy,
               const HttpClientOptions& options, bool own_connection) {
  CURL* e = t.easy;
  if (own_connection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  if (request.head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects && request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 15L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeouts.connect.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Always explicit, so curl never takes a proxy from the environment behind the user's back.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The certificates come from the bundle file alone (the system's, or the one given instead): with a
  // certificate folder set as well, curl builds its store again for every connection, which
  // with the system's 145 authorities cost each HTTPS connection tens of milliseconds of the
  // transfer thread. Without one, every connection shares the store built once.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options.ca_file.c_str());
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  t.read_timeout = options.timeouts.read;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    const auto line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<TransferEngine> e, std::string proxy, std::string no_proxy,
                       HttpClientOptions o)
    : engine(std::move(e)), proxy_(std::move(proxy)), no_proxy_(std::move(no_proxy)), options(std::move(o)) {}

asio::awaitable<SendResult> HttpClient::send(HttpRequest request, std::shared_ptr<CancelSignal> cancel) const {
  SendResult result;
  if (!request.refused.empty()) {
    result.error = RequestError{RequestError::Kind::other, request.refused};
    co_return result;
  }
  if (cancel && cancel->is_cancelled()) {
    result.cancelled = true;
    co_return result;
  }
  auto t = std::make_shared<Transfer>();
  if (!t->easy) {
    result.error = RequestError{RequestError::Kind::other, "could not create a request"};
    co_return result;
  }
  const auto origin = origin_of(request.url);
  configure(*t, request, proxy_, no_proxy_, options, avoids_reuse(request.url));
  Wakeup wake(co_await asio::this_coro::executor);
  t->waker = wake;
  const WakerReset reset_waker{*t};
  // Started first, so that an abort always finds the lane that carries the transfer.
  engine->start(t);
  std::optional<CancelRegistration> registration;
  if (cancel) registration.emplace(cancel, [eng = engine, t] { eng->abort(t, BodyEnd::Kind::cancelled); });
  for (;;) {
    co_await wake.wait();
    std::lock_guard lock(t->mutex);
    if (t->head_ready || t->finished) break;
  }
  registration.reset();
  std::unique_lock lock(t->mutex);
  if (cancel && cancel->is_cancelled()) {
    lock.unlock();
    engine->abort(t, BodyEnd::Kind::cancelled);
    result.cancelled = true;
    co_return result;
  }
  if (t->head_ready) {
    auto head = t->head;
    lock.unlock();
    // Through a proxy, 407 is the proxy's refusal of the login (a server never sends it), for
    // every caller alike; the body is not wanted.
    if (head.status == 407 && !proxy_.empty()) {
      engine->abort(t, BodyEnd::Kind::cancelled);
      result.error = RequestError{RequestError::Kind::proxy_login, "Server answered 407"};
      co_return result;
    }
    result.response = std::make_unique<HttpResponse>(engine, t, std::move(head));
    co_return result;
  }
  if (t->end.kind == BodyEnd::Kind::cancelled) result.cancelled = true;
  else result.error = t->error.value_or(RequestError{RequestError::Kind::other, "request failed"});
  if (result.error && result.error->kind == RequestError::Kind::malformed && !origin.empty()) {
    std::lock_guard reuse_lock(reuse_mutex);
    no_reuse.insert(origin);
  }
  co_return result;
}

bool HttpClient::avoids_reuse(std::string_view url) const {
  const auto origin = origin_of(url);
  std::lock_guard lock(reuse_mutex);
  return !origin.empty() && no_reuse.contains(origin);
}

HttpResponse::HttpResponse(std::shared_ptr<TransferEngine> e, std::shared_ptr<Transfer> t, ResponseHead head)
    : engine(std::move(e)), transfer(std::move(t)), head_(std::move(head)), answer_(read_answer_head(head_)) {}

HttpResponse::~HttpResponse() {
  bool finished;
  {
    std::lock_guard lock(transfer->mutex);
    finished = transfer->finished;
  }
  if (!finished) engine->abort(transfer, BodyEnd::Kind::cancelled);
}

asio::awaitable<BodyEnd> HttpResponse::read_body(BodySink& sink, std::optional<std::chrono::nanoseconds> stall,
                                                 std::shared_ptr<CancelSignal> cancel) {
  auto t = transfer;
  if (body_read) co_return BodyEnd{BodyEnd::Kind::failed, {RequestError::Kind::other, "body already read"}};
  body_read = true;
  Wakeup wake(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(t->mutex);
    if (t->finished) co_return t->end;
    t->waker = wake;
  }
  const WakerReset reset_waker{*t};
  std::optional<CancelRegistration> registration;
  if (cancel) registration.emplace(cancel, [eng = engine, t] { eng->abort(t, BodyEnd::Kind::cancelled); });
  engine->attach(t, &sink, stall);
  for (;;) {
    co_await wake.wait();
    std::lock_guard lock(t->mutex);
    if (t->finished) co_return t->end;
  }
}

std::shared_ptr<HttpClient> build_http_client(std::shared_ptr<TransferEngine> engine, std::string_view proxy_text,
                                              std::string_view bypass, HttpClientOptions options) {
  auto route = curl_proxy(proxy_text, bypass);
  return std::make_shared<HttpClient>(std::move(engine), std::move(route.proxy), std::move(route.no_proxy),
                                      std::move(options));
}

std::shared_ptr<TransferEngine> shared_transfer_engine() {
  static auto engine = std::make_shared<TransferEngine>();
  return engine;
}

}  // namespace velloran
