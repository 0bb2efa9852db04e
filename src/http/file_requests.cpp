#include "http/file_requests.h"

#include "http/validators.h"

namespace velloran::transfer_step {

asio::awaitable<SendResult> send_from(const HttpTransfer& t, std::uint64_t from, bool with_validator) {
  auto request = request_headers(t.request, t.url, ByteRange{from, std::nullopt}, t.url);
  if (with_validator) {
    if (auto validator = if_range_value(FileValidators{t.etag, t.last_modified}))
      request.headers.emplace_back("If-Range", *validator);
  }
  co_return co_await t.client->send(std::move(request), t.cancel);
}

asio::awaitable<SendResult> send_whole(const HttpTransfer& t, const std::string& url) {
  co_return co_await t.client->send(request_headers(t.request, url, std::nullopt, t.url), t.cancel);
}

}  // namespace velloran::transfer_step
