/*
 * Compares the size and validators an answer names with what is known of the file. identity_of
 * decides; when it finds another size without proof, confirm_whole_file sends one more request and
 * either hands over that answer with its identity or returns a failure.
 */
#include "http/file_identity.h"
#include "http/transfer_outcome.h"

#include "log/log.h"

namespace velloran {

std::optional<std::uint64_t> whole_size(const AnswerHead& answer) {
  if (answer.encoded) return std::nullopt;
  return answer.length;
}

namespace {
// A weak tag (W/ prefix) or an empty one does not count as proof.
bool strong_tag(const std::optional<std::string>& tag) { return tag && !tag->empty() && !tag->starts_with("W/"); }
}  // namespace

Identity identity_of(const KnownFile& known, std::optional<std::uint64_t> size, const FileValidators& stated) {
  // With a known total of 1000, a stated 300 differs. With no total but 500 bytes at least, 300
  // differs and 800 does not. An unnamed size never differs, which leaves the validators to
  // decide.
  const bool other_size = size && ((known.total && *size != *known.total) || *size < known.at_least);
  const bool other_validators = names_another_version(known.validators, stated);
  if (!other_size) return other_validators ? Identity::another_version : Identity::same;
  // Only the server's own word for a new version proves it: an entity tag, strong, that is not
  // the one known. A page in the file's place names none, or the file's own.
  if (known.validators.etag && strong_tag(stated.etag) && other_validators) return Identity::another_version;
  // A changed Last-Modified without an entity tag ends here too.
  return Identity::unproven;
}

Identity identity_of_whole(const KnownFile& known, const ResponseHead& head, const AnswerHead& answer) {
  return identity_of(known, whole_size(answer), stated_validators(head));
}

std::string not_the_file_text(std::optional<std::uint64_t> size, std::optional<std::uint64_t> known) {
  std::string text = "The server answered with something other than the file";
  if (size && known) text += " (" + std::to_string(*size) + " bytes, not " + std::to_string(*known) + ")";
  return text;
}

asio::awaitable<Confirmation> confirm_whole_file(const HttpTransfer& t, const std::string& url, const KnownFile& known,
                                                 std::optional<std::uint64_t> doubted, const std::string& part) {
  using namespace transfer_step;
  Confirmation out;
  auto request = request_headers(t.request, url, std::nullopt, t.url);
  // An unfollowed redirect keeps its 3xx status, so it misses the 200 branch below and ends as the
  // failure.
  request.follow_redirects = false;
  auto sent = co_await t.client->send(std::move(request), t.cancel);
  if (sent.cancelled) {
    out.failure = cancelled(part);
    co_return out;
  }
  if (!sent.response) {
    out.failure = request_failed(*sent.error, part);
    co_return out;
  }
  const auto& head = sent.response->head();
  const auto& answer = sent.response->answer();
  if (head.status == 200 && !answer.two_lengths) {
    const auto size = whole_size(answer);
    out.identity = identity_of_whole(known, head, answer);
    // Asked the same again, the server names the same new size: its file is that one now.
    if (out.identity == Identity::unproven && size && size == doubted) out.identity = Identity::another_version;
    if (out.identity != Identity::unproven) {
      out.whole = std::move(sent.response);
      co_return out;
    }
  }
  // Reached by a status other than 200, by two lengths, or by an answer still unproven.
  log::get("velloran_lib::http")->info("an answer of {} bytes in place of the file of {}; not taken",
                                       doubted ? std::to_string(*doubted) : std::string("?"),
                                       known.total ? std::to_string(*known.total) : std::string("?"));
  // The malformed kind is not final, so the job may try again later. The text names the size first
  // doubted, not that of the second answer.
  out.failure = failed(not_the_file_text(doubted, known.total), http_failure::malformed, part);
  co_return out;
}

}  // namespace velloran
