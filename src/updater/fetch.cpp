/*
 * Sends one update GET, following its redirects in a loop, and passes the final answer's body to a
 * sink. Constructing an UpdateFetch starts the timer; its expiry cancels the shared deadline
 * signal, which is handed to each send and to the body read, so the hops and the body draw on one
 * time limit. Call get first, since read works on the response it returned.
 */
#include "updater/fetch.h"

#include <asio/this_coro.hpp>

#include "updater/manifest.h"
#include "url/url.h"

namespace velloran::updater {
namespace {

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::shared_ptr<HttpClient> build_update_http_client(const std::string& ca_file, std::chrono::milliseconds total,
                                                     const UpdateProxy& proxy) {
  HttpClientOptions options;
  // The total limit is the only one; the engine's own limits must not cut in before it.
  options.timeouts.connect = total;
  options.timeouts.read = total;
  options.ca_file = ca_file;
  options.follow_redirects = false;
  return build_http_client(shared_transfer_engine(), proxy.proxy, proxy.bypass, options);
}

bool announces_more_than(const HttpResponse& response, std::uint64_t cap) {
  const auto length = response.head().header("content-length");
  // A missing, empty or non-decimal length announces nothing, so false does not prove the body
  // small: the sink must still count.
  if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos) return false;
  // Nineteen digits always fit 64 bits, so stoull cannot overflow; a longer text counts as over
  // the cap.
  return length->size() > 19 || std::stoull(*length) > cap;
}

UpdateFetch::UpdateFetch(std::shared_ptr<HttpClient> c, asio::any_io_executor executor, std::chrono::milliseconds total)
    : client(std::move(c)), timer(executor) {
  timer.expires_after(total);
  // The handler shares ownership of the signal instead of using this, so it may run after the
  // object is gone.
  timer.async_wait([signal = deadline](std::error_code ec) {
    if (!ec) signal->cancel();
  });
}

UpdateFetch::~UpdateFetch() { timer.cancel(); }

std::string UpdateFetch::failure(const RequestError& error) const { return request_error_text(error); }

asio::awaitable<UpdateFetch::Answer> UpdateFetch::get(std::string url, std::optional<std::string> domain) {
  const RequestError timed_out{RequestError::Kind::timeout, "Operation timed out"};
  for (int hops = 0;; ++hops) {
    const auto parsed = Url::parse(url);
    if (domain && (!parsed || !on_update_domain(parsed->hostname(), *domain))) co_return std::string(kOffDomainRedirect);
    if (!parsed) co_return failure(RequestError{RequestError::Kind::other, std::string(kBadAddress)});
    HttpRequest request;
    request.url = parsed->href();
    auto sent = co_await client->send(std::move(request), deadline);
    if (sent.cancelled) co_return failure(timed_out);
    if (sent.error) co_return failure(*sent.error);
    auto response = std::move(sent.response);
    const auto& head = response->head();
    const auto location = head.header("location");
    // A redirect status without a Location is handed back as the answer, for the caller to judge
    // by status.
    if (!is_redirect(head.status) || !location) co_return std::move(response);
    // Ten redirects are followed and the eleventh fails, so at most eleven requests go out.
    if (hops == kMaxRedirects) co_return failure(RequestError{RequestError::Kind::redirects, "too many redirects"});
    const auto next = Url::parse(*location, &*parsed);
    if (!next) co_return failure(RequestError{RequestError::Kind::other, "The update server sent an unusable redirect"});
    if (next->scheme() != "https") co_return std::string(kInsecureRedirect);
    // The next pass parses this again and applies the domain test before anything is sent to it.
    url = next->href();
  }
}

asio::awaitable<UpdateFetch::BodyResult> UpdateFetch::read(HttpResponse& response, BodySink& sink) {
  const auto end = co_await response.read_body(sink, std::nullopt, deadline);
  BodyResult result;
  switch (end.kind) {
    case BodyEnd::Kind::complete: result.complete = true; break;
    // error stays empty here; the caller has to ask its sink why it stopped.
    case BodyEnd::Kind::stopped: result.stopped = true; break;
    case BodyEnd::Kind::cancelled:
    case BodyEnd::Kind::stalled: result.error = failure(RequestError{RequestError::Kind::timeout, "Operation timed out"}); break;
    case BodyEnd::Kind::failed: result.error = failure(end.error); break;
  }
  co_return result;
}

}  // namespace velloran::updater
