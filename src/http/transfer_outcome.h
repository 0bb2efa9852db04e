// How the steps of one HTTP transfer end: the outcomes they return, each failure with its kind
// and its sentence.
#pragma once

#include <cstdint>
#include <string>

#include "http/driver.h"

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

}  // namespace velloran::transfer_step
