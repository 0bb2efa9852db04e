#include "http/range_verdict.h"

#include "http/file_identity.h"
#include "http/segment_worker.h"

namespace velloran::segment {
namespace {

using http_failure::malformed;
using http_failure::network;
using http_failure::file_changed;

std::string status_text(std::uint16_t status) { return "Server answered " + std::to_string(status); }

}  // namespace

std::optional<AttemptResult> check_status(const ResponseHead& head, const AnswerHead& answer, std::uint64_t pos,
                                          LiveTransfer& live, const FileValidators* validators, Span& span) {
  const auto status = head.status;
  const auto why = HttpFailure::of_status(status);
  switch (status) {
    case 401: return AttemptResult{Outcome::fatal, access_denied_text, why};
    case 410: return AttemptResult{Outcome::fatal, not_found_text, why};
    case 403:
    case 404: return AttemptResult{Outcome::fatal, status_text(status) + ". The link may have expired.", why};
    case 429:
    case 503: return AttemptResult{Outcome::refused, "Server busy (" + std::to_string(status) + ")", why};
    case 416:
      // A refusal that names another size than the file's: the file is another one now.
      if (answer.unsatisfied_total && *answer.unsatisfied_total != live.total.load())
        return AttemptResult{Outcome::fatal, file_changed_text, file_changed};
      break;
    default: break;
  }
  // Ranges go to the address the first answer came from; one sent elsewhere may be another
  // file, so it is not followed.
  if (status >= 300 && status < 400 && head.header("location"))
    return AttemptResult{Outcome::in_doubt, "The server sent a byte range to another address", why};
  if (status > 400) return AttemptResult{Outcome::retry, status_text(status), why};
  if (status != 200 && status != 206) return AttemptResult{Outcome::retry, status_text(status), why};
  if (answer.two_lengths) return AttemptResult{Outcome::fatal, two_lengths_text, malformed};
  // Bytes of another version of the file are never written beside those of the first. The
  // range asked If-Range: a server that honours it answers another version whole (200), and
  // that answer is a consistent copy to go on with; a 206 that names another version comes
  // from a server that ignores If-Range (or from another node behind a balancer): in doubt.
  const bool another = validators && names_another_version(*validators, stated_validators(head));
  if (status == 200) {
    // A whole answer is the file the first answer named, or a version that proves itself; a
    // page in its place (a busy server's, an empty one) is an answer with no place.
    const KnownFile known{live.total.load(), 0, validators ? *validators : FileValidators{}};
    switch (identity_of_whole(known, head, answer)) {
      case Identity::another_version:
        return AttemptResult{Outcome::other_version, "The server answered with another version of the file",
                             file_changed};
      case Identity::unproven:
        return AttemptResult{Outcome::unplaceable, not_the_file_text(whole_size(answer), known.total), malformed};
      case Identity::same: break;
    }
    // Read in place only when it says it holds the whole file from the first byte asked.
    if (pos != 0 || whole_size(answer) != known.total)
      return AttemptResult{Outcome::ranges_ignored, "Server ignored the byte range", malformed};
    return std::nullopt;
  }
  // 206: only a Content-Range that says where the bytes belong makes them usable.
  const auto& range = answer.range;
  if (!range)
    return AttemptResult{Outcome::ranges_ignored, "Server sent a partial answer without its range", malformed};
  // An encoded range holds the coding's bytes, not the file's: nothing of it has a place.
  if (answer.encoded) return AttemptResult{Outcome::ranges_ignored, "Server encoded a byte range", malformed};
  if (another)
    return AttemptResult{Outcome::in_doubt, "The server's answers name different versions of the file", file_changed};
  const auto total = live.total.load();
  if (range->total && *range->total != total) return AttemptResult{Outcome::fatal, file_changed_text, file_changed};
  // A body that is not the span its range names, a span that starts after the asked position
  // (the bytes between would be missing) or ends before it or past the file, cannot be placed.
  if (range->start > pos || range->end < pos || range->end >= total || !answer.placeable())
    return AttemptResult{Outcome::unplaceable, range_length_text, malformed};
  span.skip = pos - range->start;
  span.last = range->end;
  return std::nullopt;
}

}  // namespace velloran::segment
