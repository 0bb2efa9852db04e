#include "http/transfer_steps.h"

#include "http/validators.h"
#include "runtime/runtime.h"

namespace velloran::transfer_step {

HttpOutcome failed(std::string text, HttpFailure why, const std::string& part) {
  return {HttpOutcome::Kind::failed, 0, std::move(text), why, part};
}
HttpOutcome cancelled(const std::string& part) { return {HttpOutcome::Kind::cancelled, 0, {}, {}, part}; }
HttpOutcome done(std::uint64_t bytes, const std::string& part) { return {HttpOutcome::Kind::done, bytes, {}, {}, part}; }

HttpOutcome impossible_size(std::uint64_t total, const std::string& part) {
  return failed("The server announced an impossible size (" + std::to_string(total) + " bytes)",
                {HttpFailure::Kind::impossible_size}, part);
}

HttpOutcome cannot_create(const std::string& error, int code, const std::string& part) {
  return failed("Cannot create file: " + error, file_failure(code), part);
}

HttpOutcome request_failed(const RequestError& error, const std::string& part) {
  return failed(request_error_text(error), failure_of(error), part);
}

HttpOutcome disk_write_failed(const std::string& error, const std::string& part) {
  return failed(error, {HttpFailure::Kind::disk_write}, part);
}

HttpOutcome closed_early(std::uint64_t written, std::uint64_t total, const std::string& part) {
  if (total == 0)
    return failed("Connection closed early, before the end of the body (" + std::to_string(written) + " bytes)",
                  http_failure::network, part);
  return failed("Connection closed early (" + std::to_string(written) + " of " + std::to_string(total) + " bytes)",
                http_failure::network, part);
}

std::optional<HttpOutcome> first_answer_error(std::uint16_t status, const std::string& part) {
  const auto why = HttpFailure::of_status(status);
  switch (status) {
    case 200:
    case 206: return std::nullopt;
    case 401:
    case 403: return failed(access_denied_text, why, part);
    case 404:
    case 410: return failed(not_found_text, why, part);
    case 416: return failed("The server rejected the resume position (416).", why, part);
    default: return failed("Server answered " + std::to_string(status), why, part);
  }
}

std::optional<std::uint64_t> first_request_end(const HttpTransfer& t, std::uint64_t from, bool resuming) {
  if (t.connections <= 1) return std::nullopt;
  // A resume asks for the rest of the stored range it continues: that range's connection takes
  // the answer whole.
  if (resuming)
    for (const auto& s : t.segments)
      if (s.pos == from && s.pos <= s.end) return s.end;
  return from + first_request_length - 1;
}

asio::awaitable<SendResult> send_from(const HttpTransfer& t, std::uint64_t from, bool with_validator) {
  auto request =
      request_headers(t.request, t.url, ByteRange{from, first_request_end(t, from, with_validator)}, t.url);
  if (with_validator) {
    if (auto validator = if_range_value(FileValidators{t.etag, t.last_modified}))
      request.headers.emplace_back("If-Range", *validator);
  }
  co_return co_await t.client->send(std::move(request), t.cancel);
}

asio::awaitable<SendResult> send_whole(const HttpTransfer& t, const std::string& url) {
  co_return co_await t.client->send(request_headers(t.request, url, std::nullopt, t.url), t.cancel);
}

std::shared_ptr<PartFile> open_emptied(const std::string& part, std::optional<HttpOutcome>& failure) {
  std::string error;
  int code = 0;
  auto file = PartFile::open(part, true, error, &code);
  if (!file) failure = cannot_create(error, code, part);
  return file;
}

namespace {

// The final flushes have threads of their own: on the program's blocking pool they would wait
// behind list saves and checkpoints, and a finished download would wait with them.
asio::thread_pool& flush_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

asio::awaitable<void> flush(PartFile& file) {
  co_await run_blocking(flush_pool(), [&file] { return file.flush(); });
}

asio::awaitable<void> restart_ranges(const HttpTransfer& t, std::vector<Segment> ranges) {
  bool published;
  {
    // A checkpoint from now on stores these, not the ranges of the bytes about to go.
    std::lock_guard lock(t.live->segments_mutex);
    published = !t.live->segments.empty();
    t.live->segments = to_live_segments(ranges);
    t.live->ranges_restarted.fetch_add(1);
  }
  // Only a record that had ranges when the job began, or took some from this run's
  // checkpoints, has any that could outlive the bytes.
  if (!t.host || (t.segments.empty() && !published)) co_return;
  co_await run_blocking(flush_pool(), [&t, &ranges] {
    t.host->restart_ranges(t.download_id, ranges);
    return true;
  });
}

}  // namespace velloran::transfer_step
