// The requests of a transfer on one connection: the rest of the file from an offset (the first
// request, a resume), and the whole file without a Range.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "http/driver.h"

namespace velloran::transfer_step {

// The rest of the file from `from`, with If-Range when `with_validator` and the transfer has a
// usable one: a changed file then comes back whole (200).
[[nodiscard]] asio::awaitable<SendResult> send_from(const HttpTransfer& t, std::uint64_t from, bool with_validator);
// The whole file, without a Range, from `url`.
[[nodiscard]] asio::awaitable<SendResult> send_whole(const HttpTransfer& t, const std::string& url);

}  // namespace velloran::transfer_step
