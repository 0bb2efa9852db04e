/*
 * Maps an answer's status to nothing for 200 and 206, or to a failure with its sentence.
 */
#include "http/first_answer.h"

#include "http/transfer_outcome.h"

namespace velloran::transfer_step {

std::optional<HttpOutcome> first_answer_error(std::uint16_t status, const std::string& part) {
  // The status travels with the failure because is_final reads it: 404 ends the retries, 416 does
  // not.
  const auto why = HttpFailure::of_status(status);
  switch (status) {
    case 200:
    case 206: return std::nullopt;
    case 401:
    case 403: return failed(access_denied_text, why, part);
    case 404:
    case 410: return failed(not_found_text, why, part);
    case 416: return failed("The server rejected the resume position (416).", why, part);
    default: return failed("Server answered " + std::to_string(status), why, part);
  }
}

}  // namespace velloran::transfer_step
