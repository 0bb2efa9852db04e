// What a first answer's status says of the file: 200 and 206 hold it; every other status is a
// failure with its sentence (the first request, a request without a Range, the pieces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/driver.h"

namespace velloran::transfer_step {

// The failure of an answer whose status is not the file's (200, 206).
[[nodiscard]] std::optional<HttpOutcome> first_answer_error(std::uint16_t status, const std::string& part);

}  // namespace velloran::transfer_step
