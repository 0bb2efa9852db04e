// What one attempt on a range came to: the outcomes a worker decides on, and the verdict of an
// answer's status line and head before its body is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_head.h"
#include "http/client.h"
#include "http/failure.h"
#include "http/segment_sink.h"
#include "http/segments.h"
#include "http/validators.h"

namespace velloran::segment {

// ranges_ignored: the server answered a range with something other than that range.
// in_doubt: an answer whose bytes may not be of the file the other ranges hold.
// more: the answer held all it said it would and the range has bytes left: ask again at once.
// other_version: the server answered the If-Range request with the whole file of another version.
// unplaceable: a range answer whose bytes have no place (its length is not its span's, its span
// is not the file's): asked again after the retry wait, until so many come in a row.
// dropped: the connection was refused or reset before an answer came: retired as `refused` is
// while another connection runs, retried otherwise.
enum class Outcome {
  segment_done,
  retry,
  fatal,
  refused,
  dropped,
  cancelled,
  ranges_ignored,
  in_doubt,
  more,
  other_version,
  unplaceable
};

struct AttemptResult {
  Outcome outcome;
  std::string text;
  HttpFailure why;                      // retry, fatal, refused: the kind of the failure
  std::unique_ptr<HttpResponse> whole;  // ranges_ignored or in_doubt by a 200 answer: the file from byte 0
  std::string_view shown;               // shown with the download while it retries, in place of text
};

// The outcome of an answer's status, or nothing when its body should be read (then `span` says
// where its bytes go).
std::optional<AttemptResult> check_status(const ResponseHead& head, const AnswerHead& answer, std::uint64_t pos,
                                          LiveTransfer& live, const FileValidators* validators, Span& span);

}  // namespace velloran::segment
