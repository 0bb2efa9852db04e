#include "http/pieces.h"

#include <algorithm>

#include "http/emptied_part.h"
#include "http/first_answer.h"
#include "http/flush_pool.h"
#include "http/one_stream.h"
#include "http/stream_sink.h"
#include "http/transfer_outcome.h"
#include "log/log.h"

namespace velloran {

asio::awaitable<HttpOutcome> stream_in_pieces(const HttpTransfer& t, std::unique_ptr<HttpResponse> response,
                                              const std::string& part, const std::string& url,
                                              bool first_length_asked) {
  using namespace transfer_step;
  auto& live = *t.live;
  // Pieces of a size not named keep no ranges: a stored one goes before the file is emptied.
  std::vector<Segment> none;
  if (auto not_saved = co_await restart_ranges(t, std::move(none), part)) co_return std::move(*not_saved);
  std::optional<HttpOutcome> not_opened;
  auto file = open_emptied(part, not_opened);
  if (!file) co_return std::move(*not_opened);
  live.connections = 1;
  live.downloaded = 0;
  const auto first = validators_of(response->head());
  std::uint64_t written = 0;
  std::optional<std::uint64_t> asked;  // the length each later piece is asked for
  // The first answer's length is the server's own only when the request named no end.
  bool length_ours = first_length_asked;
  for (;;) {
    const auto& head = response->head();
    const auto answer = response->answer();
    if (names_another_version(first, stated_validators(head)))
      co_return failed(file_replaced_text, {HttpFailure::Kind::file_changed}, part);
    const auto& range = answer.range;
    // A piece that does not say where its bytes go, names a span no file holds or a length that
    // is not its span's, is encoded, or leaves a gap: nothing of it can be placed, and another
    // piece of the same server would be no better. One plain answer holds the whole file.
    if (!answer.placeable() || answer.encoded || answer.two_lengths || range->start > written || range->end < written) {
      log::get("velloran_lib::http")->info("a piece at {} cannot be placed; going on as one stream", written);
      response.reset();
      file.reset();
      const KnownFile known{std::nullopt, written, first};
      co_return co_await one_stream_from_start(t, nullptr, part, url, known, false);
    }
    const std::uint64_t span = *answer.span();
    const std::uint64_t wanted = range->end + 1 - written;
    StreamSink sink(file, t.live, t.limiter.get(), false, written, written - range->start, wanted);
    const auto end = co_await response->read_body(sink, std::nullopt, t.cancel);
    co_await sink.drain();
    response.reset();
    if (sink.fatal) co_return disk_write_failed(*sink.fatal, part);
    if (end.kind == BodyEnd::Kind::cancelled) co_return cancelled(part);
    if (end.kind == BodyEnd::Kind::failed && !end.error.ended_early) co_return request_failed(end.error, part);
    written += sink.written;
    if (sink.written < wanted) co_return closed_early(written, range->end + 1, part);
    if (range->total) live.total = *range->total;
    const bool shorter = asked && span < *asked;
    // A first piece shorter than we asked may be the server's own length as well as the end:
    // the next request, without an end, tells (a 416 where the file ends).
    if (shorter || (range->total && written >= *range->total)) break;
    if (!asked && !length_ours) asked = span;
    // Pieces end at the largest file there can be, as a stream without a length does.
    if (written >= max_file_length) co_return impossible_size(written, part);
    std::optional<std::uint64_t> last;
    if (asked) {
      last = written + std::min(*asked, max_file_length - written) - 1;
      if (range->total) last = std::min(*last, *range->total - 1);
    }
    length_ours = false;
    auto request = request_headers(t.request, url, ByteRange{written, last}, t.url);
    if (auto validator = if_range_value(first)) request.headers.emplace_back("If-Range", *validator);
    request.follow_redirects = false;
    auto sent = co_await t.client->send(std::move(request), t.cancel);
    if (sent.cancelled) co_return cancelled(part);
    if (!sent.response) co_return request_failed(*sent.error, part);
    response = std::move(sent.response);
    const auto status = response->head().status;
    if (status == 416) {
      // The last piece ended where the file ends, unless the refusal names another size.
      const auto said = response->answer().unsatisfied_total;
      if (said && *said != written) co_return failed(file_replaced_text, {HttpFailure::Kind::file_changed}, part);
      break;
    }
    if (status == 200) {
      // The whole file after all: it is taken from its first byte.
      file.reset();
      const KnownFile known{std::nullopt, written, first};
      co_return co_await one_stream_from_start(t, std::move(response), part, url, known, false);
    }
    if (auto error = first_answer_error(status, part)) co_return std::move(*error);
    if (status != 206) co_return failed("Server answered " + std::to_string(status), HttpFailure::of_status(status), part);
  }
  co_await flush(*file);
  live.total = written;
  co_return done(written, part);
}

}  // namespace velloran
