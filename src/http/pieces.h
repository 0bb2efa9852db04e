// A file fetched in pieces of an unknown total: a server whose range answers name no size
// ("bytes 0-1048575/*") may be sending the file a piece at a time.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/driver.h"

namespace velloran {

// Writes `response`, the first piece (a 206 from byte 0), then asks for the next piece from
// where the last stopped, as long as the first, until an answer is shorter than asked, the
// server answers 416, a size is learned, or the pieces reach the largest file there can be. A
// piece that cannot be placed ends the pieces: the file is taken as one stream from its start.
// When the first request asked for a length of its own (`first_length_asked`), the first piece
// shows only that: the second is asked without an end, and its length is the server's.
[[nodiscard]] asio::awaitable<HttpOutcome> stream_in_pieces(const HttpTransfer& t, std::unique_ptr<HttpResponse> response,
                                                            const std::string& part, const std::string& url,
                                                            bool first_length_asked);

}  // namespace velloran
