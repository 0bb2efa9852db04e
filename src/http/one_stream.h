// A transfer on one connection from the file's first byte: the body of one answer written as it
// comes, and the fallback of a transfer whose range answers cannot be placed.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/driver.h"
#include "http/file_identity.h"

namespace velloran {

// Writes the body of `response` into the part file from its first byte. The body ends where its
// framing says: at the live total when one is known, else at the last chunk of a chunked body,
// or at the close of a body framed by the close; a cut before that is a dropped connection.
// `in_ranges`: the transfer had ranges and fell back to one stream; its live range follows the
// bytes written and the part file stays with the live transfer for the checkpoints.
[[nodiscard]] asio::awaitable<HttpOutcome> stream_body(const HttpTransfer& t, HttpResponse& response,
                                                       const std::string& part, bool in_ranges);

// The file as one stream from its start, for a transfer whose answers cannot be placed at their
// ranges: from `whole`, an unread 200 answer, when there is one, else from a request without a
// Range to `url`. One answer is one consistent copy, whichever version it is; when it is another
// version than `known` (confirm_whole_file), the record learns which one the file holds. An
// answer that is neither the known file nor a version that proves itself is not written: the
// attempt fails and is retried, with the stored ranges as they were.
[[nodiscard]] asio::awaitable<HttpOutcome> one_stream_from_start(const HttpTransfer& t,
                                                                 std::unique_ptr<HttpResponse> whole,
                                                                 const std::string& part, const std::string& url,
                                                                 const KnownFile& known, bool in_ranges);

}  // namespace velloran
