// What the steps of one HTTP transfer share: the outcomes they end with, the failures of a
// first answer and of the part file, the requests for the whole file or the rest of it, and the
// final flush.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "http/driver.h"
#include "http/part_file.h"

namespace velloran::transfer_step {

[[nodiscard]] HttpOutcome failed(std::string text, HttpFailure why, const std::string& part);
[[nodiscard]] HttpOutcome cancelled(const std::string& part);
[[nodiscard]] HttpOutcome done(std::uint64_t bytes, const std::string& part);

[[nodiscard]] HttpOutcome impossible_size(std::uint64_t total, const std::string& part);
[[nodiscard]] HttpOutcome cannot_create(const std::string& error, int code, const std::string& part);
[[nodiscard]] HttpOutcome request_failed(const RequestError& error, const std::string& part);
[[nodiscard]] HttpOutcome disk_write_failed(const std::string& error, const std::string& part);
// A body that ended before its framing said it would: `written` bytes arrived of `total`
// (0 when the answer named no length).
[[nodiscard]] HttpOutcome closed_early(std::uint64_t written, std::uint64_t total, const std::string& part);

// The failure of an answer whose status is not the file's (200, 206).
[[nodiscard]] std::optional<HttpOutcome> first_answer_error(std::uint16_t status, const std::string& part);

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

// Opens the part file emptied, for a transfer written from its first byte; nothing, with the
// failure in `failure`, when it cannot be created.
[[nodiscard]] std::shared_ptr<PartFile> open_emptied(const std::string& part, std::optional<HttpOutcome>& failure);

// Before the part file is emptied or planned anew: the live ranges and the record's become
// `ranges` together, the record's on disk before this returns (on the flush threads).
[[nodiscard]] asio::awaitable<void> restart_ranges(const HttpTransfer& t, std::vector<Segment> ranges);

// Flushes the part file on the module's own flush threads.
[[nodiscard]] asio::awaitable<void> flush(PartFile& file);

}  // namespace velloran::transfer_step
