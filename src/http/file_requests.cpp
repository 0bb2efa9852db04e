/*
 * Builds and sends a transfer's single-connection requests. send_from takes its Range end from
 * first_request_end, while send_whole names no range.
 */
#include "http/file_requests.h"

#include "http/validators.h"

namespace velloran::transfer_step {

std::optional<std::uint64_t> first_request_end(const HttpTransfer& t, std::uint64_t from, bool resuming) {
  if (t.connections <= 1) return std::nullopt;
  // A resume asks for the rest of the stored range it continues: that range's connection takes
  // the answer whole.
  if (resuming)
    for (const auto& s : t.segments)
      if (s.pos == from && s.pos <= s.end) return s.end;
  // The end is inclusive: from 0 it is 1048575, exactly 1 MiB.
  return from + first_request_length - 1;
}

asio::awaitable<SendResult> send_from(const HttpTransfer& t, std::uint64_t from, bool with_validator) {
  // with_validator also marks the request as a resume, which selects the stored range's end.
  auto request =
      request_headers(t.request, t.url, ByteRange{from, first_request_end(t, from, with_validator)}, t.url);
  if (with_validator) {
    // Without a usable validator the range is still requested, just unconditionally.
    if (auto validator = if_range_value(FileValidators{t.etag, t.last_modified}))
      request.headers.emplace_back("If-Range", *validator);
  }
  co_return co_await t.client->send(std::move(request), t.cancel);
}

asio::awaitable<SendResult> send_whole(const HttpTransfer& t, const std::string& url) {
  co_return co_await t.client->send(request_headers(t.request, url, std::nullopt, t.url), t.cancel);
}

}  // namespace velloran::transfer_step
