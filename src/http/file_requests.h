// The requests of a transfer on one connection: the file from an offset (the first
// request, a resume), and the whole file without a Range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "http/driver.h"

namespace velloran::transfer_step {

// What the first request of a transfer on several connections asks for. An open range would be
// cut where the next connection's range starts, and whatever the server had sent past that
// point by then (megabytes in the sockets on a fast link) would be sent for nothing; an answer
// that ends where asked leaves its connection ready for the next range. No range is shorter.
inline constexpr std::uint64_t first_request_length = 1 << 20;
// The last byte the first request from `from` asks for: on a resume the end of the stored range
// it continues; none (the rest of the file) on one connection, whose stream is never cut.
[[nodiscard]] std::optional<std::uint64_t> first_request_end(const HttpTransfer& t, std::uint64_t from,
                                                             bool resuming = false);

// The file from `from` (to `first_request_end`), with If-Range when `with_validator` and the
// transfer has a usable one: a changed file then comes back whole (200).
[[nodiscard]] asio::awaitable<SendResult> send_from(const HttpTransfer& t, std::uint64_t from, bool with_validator);
// The whole file, without a Range, from `url`.
[[nodiscard]] asio::awaitable<SendResult> send_whole(const HttpTransfer& t, const std::string& url);

}  // namespace velloran::transfer_step
