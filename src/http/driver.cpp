#include "http/driver.h"

#include <filesystem>

#include "http/emptied_part.h"
#include "http/file_identity.h"
#include "http/file_requests.h"
#include "http/first_answer.h"
#include "http/one_stream.h"
#include "http/pieces.h"
#include "http/segmented.h"
#include "http/transfer_outcome.h"
#include "log/address.h"
#include "log/log.h"

namespace velloran {
namespace {

// Moves the part file along when the record's name changed, so the next resume finds it.
std::string follow_rename(const std::string& old_path, const std::string& new_path) {
  if (new_path.empty() || new_path == old_path) return old_path;
  std::error_code ec;
  if (std::filesystem::exists(old_path, ec)) {
    std::filesystem::create_directories(std::filesystem::path(new_path).parent_path(), ec);
    std::filesystem::rename(old_path, new_path, ec);
    if (ec) return old_path;
  }
  return new_path;
}

// A server whose file is empty has no byte 0 to send and refuses every range ("bytes */0"):
// the download is an empty file.
HttpOutcome empty_file(const HttpTransfer& t, const ResponseHead& head, const AnswerHead& answer,
                       const std::optional<std::string>& notice, std::string part) {
  using namespace transfer_step;
  auto probe = probe_response(head, answer);
  probe.total = 0;
  probe.resumable = false;
  if (t.host) {
    if (auto new_part = t.host->apply_first_answer(t.download_id, probe, notice)) part = follow_rename(part, *new_part);
  }
  auto& live = *t.live;
  live.resumable = false;
  live.total = 0;
  live.downloaded = 0;
  std::optional<HttpOutcome> not_opened;
  if (!open_emptied(part, not_opened)) return std::move(*not_opened);
  return done(0, part);
}

}  // namespace

asio::awaitable<HttpOutcome> download_http(HttpTransfer t) {
  using namespace transfer_step;
  auto logger = log::get("velloran_lib::http");
  auto& live = *t.live;
  std::string part = t.part_path;

  // 1. Resume position and first request.
  std::error_code ec;
  bool resume = !t.segments.empty() && t.total != 0 && std::filesystem::exists(part, ec);
  std::uint64_t position = 0;
  if (resume) {
    for (const auto& s : t.segments) {
      if (s.pos <= s.end) {
        position = s.pos;
        break;
      }
    }
  }
  // The stored bytes are of another version of the file than the server's now.
  bool other_version = false;
  std::unique_ptr<HttpResponse> response;
  AnswerHead answer;
  // A request without a Range, once a first byte was refused without a size.
  bool without_range = false;
  for (bool asked_again = false;; asked_again = true) {
    SendResult sent;
    if (without_range) sent = co_await send_whole(t, t.url);
    else sent = co_await send_from(t, position, resume);
    if (sent.cancelled) co_return cancelled(part);
    if (!sent.response) co_return request_failed(*sent.error, part);
    response = std::move(sent.response);
    answer = response->answer();
    if (answer.status != 416) break;
    // A refusal is read by the size it names: none at all is an empty file, and on a resume
    // another size than the stored one is another file, which is fetched again from the start.
    // A refusal that says nothing else keeps its sentence.
    const auto said = answer.unsatisfied_total;
    if (said == 0u) {
      const std::optional<std::string> notice =
          other_version || resume ? std::optional<std::string>(file_changed_notice) : std::nullopt;
      co_return empty_file(t, response->head(), answer, notice, part);
    }
    if (asked_again) break;
    if (!said) {
      // The first byte of a new download refused without a size: a server that cannot serve a
      // range of an empty file says so. The plain request says what the file is.
      if (resume) break;
      without_range = true;
      continue;
    }
    if (!resume || *said == t.total) break;
    logger->warn("resume validation failed (status 416, total {} vs {}), restarting", *said, t.total);
    other_version = true;
    resume = false;
    position = 0;
  }

  // A resume's answer is held to what the record says the file is: one that names another size
  // and nothing that proves a new version (a page in the file's place) is not taken for it.
  if (resume && !answer.two_lengths && (answer.status == 200 || answer.status == 206)) {
    const KnownFile stored{t.total, 0, {t.etag, t.last_modified}};
    const auto size =
        answer.status == 200 ? whole_size(answer) : (answer.range ? answer.range->total : std::nullopt);
    if (identity_of(stored, size, stated_validators(response->head())) == Identity::unproven) {
      logger->warn("resume answered {} with {} bytes where {} are stored; asking again without a range",
                   answer.status, size ? std::to_string(*size) : std::string("?"), t.total);
      response.reset();
      auto confirmed = co_await confirm_whole_file(t, t.url, stored, size, part);
      if (confirmed.failure) co_return std::move(*confirmed.failure);
      response = std::move(confirmed.whole);
      answer = response->answer();
    }
  }

  // 2. First answer.
  const auto status = answer.status;
  if (auto error = first_answer_error(status, part)) co_return std::move(*error);
  if (answer.two_lengths) co_return failed(two_lengths_text, http_failure::malformed, part);
  auto probe = probe_response(response->head(), answer);
  const auto answered = validators_of(response->head());
  keep_strong_date(probe, answered);
  const auto& first_range = answer.range;
  // A size no file can have: nothing is created for it.
  if (probe.total && *probe.total > max_file_length) co_return impossible_size(*probe.total, part);

  // 3. Resume validation: the stored bytes must be of the file the server has now. A
  // validator or a size that both sides know and that differs means another version.
  bool fresh = true;
  if (resume) {
    // The whole file's size as this answer states it (a partial answer without a readable
    // range states none).
    const auto stated_size = status == 200 || first_range ? probe.total : std::nullopt;
    other_version = names_another_version({t.etag, t.last_modified}, stated_validators(response->head())) ||
                    (stated_size && *stated_size != t.total);
    const bool same_total = probe.total && *probe.total == t.total;
    if (status == 206 && first_range && same_total && !other_version) {
      fresh = false;
    } else {
      logger->warn("resume validation failed (status {}, total {} vs {}), restarting", status,
                   probe.total ? std::to_string(*probe.total) : std::string("?"), t.total);
    }
  }

  // 4. The record learns what the server said.
  if (t.host) {
    const std::optional<std::string> notice =
        other_version ? std::optional<std::string>(file_changed_notice) : std::nullopt;
    if (auto new_part = t.host->apply_first_answer(t.download_id, probe, notice))
      part = follow_rename(part, *new_part);
  }
  if (!probe.final_url.empty() && probe.final_url != t.url)
    logger->info("redirected to {}", log::loggable_address(probe.final_url));
  const std::string url = probe.final_url.empty() ? t.url : probe.final_url;

  // 5. Choice of path.
  const std::uint64_t total = probe.total.value_or(0);
  if (total != 0 && probe.resumable) {
    // 6. Segmented transfer.
    SegmentedRun run{std::move(response), position, fresh, total, url,
                     std::make_shared<const FileValidators>(answered)};
    co_return co_await run_in_segments(t, std::move(run), part);
  }

  // 7. Single stream.
  live.resumable = false;
  live.total = total;
  auto status_now = status;
  auto range_now = first_range;
  bool encoded_now = answer.encoded;
  if (status == 206 && (position != 0 || !first_range || first_range->start != 0)) {
    // A partial answer cannot be written as one stream from the start. Ask again for the whole
    // file instead of failing the same way on every retry; a partial answer without a readable
    // range says nothing of where its bytes belong, so that request asks for no range at all.
    logger->warn("partial answer from {} cannot be streamed, restarting from 0",
                 first_range ? first_range->start : position);
    response.reset();
    SendResult again;
    if (first_range) again = co_await send_from(t, 0, false);
    else again = co_await send_whole(t, t.url);
    if (again.cancelled) co_return cancelled(part);
    if (!again.response) co_return request_failed(*again.error, part);
    response = std::move(again.response);
    const auto second = response->answer();
    if (auto error = first_answer_error(second.status, part)) co_return std::move(*error);
    if (second.two_lengths) co_return failed(two_lengths_text, http_failure::malformed, part);
    if (second.status == 206 && (!second.range || second.range->start != 0))
      co_return failed("Unexpected partial response", http_failure::malformed, part);
    range_now = second.range;
    status_now = second.status;
    encoded_now = second.encoded;
    // The size is the whole file's, as this answer gives it; the partial answer's length was
    // only the rest of it.
    const auto size = probe_response(response->head(), second).total;
    if (size && *size > max_file_length) co_return impossible_size(*size, part);
    live.total = size.value_or(0);
  }
  if (status_now == 206 && encoded_now) {
    // An encoded range holds no bytes of the file at their place; the plain answer is saved as
    // it is sent.
    logger->info("an encoded range answer cannot be placed; asking for the whole file");
    response.reset();
    const KnownFile known{probe.total, 0, answered};
    co_return co_await one_stream_from_start(t, nullptr, part, url, known, false);
  }
  if (status_now == 206 && range_now && !range_now->total)
    co_return co_await stream_in_pieces(t, std::move(response), part, url, first_request_end(t, 0).has_value());
  co_return co_await stream_body(t, *response, part, false);
}

}  // namespace velloran
