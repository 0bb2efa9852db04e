/*
 * Builds the results that transfer steps hand back, so that the failure kind and the sentence
 * shown for it are chosen in one place; the specific failures all go through failed.
 */
#include "http/transfer_outcome.h"

namespace velloran::transfer_step {

// A failed outcome carries a byte count of 0 even when data arrived; closed_early therefore puts
// the count in its text.
HttpOutcome failed(std::string text, HttpFailure why, const std::string& part) {
  return {HttpOutcome::Kind::failed, 0, std::move(text), why, part};
}
HttpOutcome cancelled(const std::string& part) { return {HttpOutcome::Kind::cancelled, 0, {}, {}, part}; }
HttpOutcome done(std::uint64_t bytes, const std::string& part) { return {HttpOutcome::Kind::done, bytes, {}, {}, part}; }

HttpOutcome impossible_size(std::uint64_t total, const std::string& part) {
  return failed("The server announced an impossible size (" + std::to_string(total) + " bytes)",
                {HttpFailure::Kind::impossible_size}, part);
}

HttpOutcome cannot_create(const std::string& error, int code, const std::string& part) {
  return failed("Cannot create file: " + error, file_failure(code), part);
}

HttpOutcome request_failed(const RequestError& error, const std::string& part) {
  return failed(request_error_text(error), failure_of(error), part);
}

HttpOutcome disk_write_failed(const std::string& error, const std::string& part) {
  return failed(error, {HttpFailure::Kind::disk_write}, part);
}

HttpOutcome closed_early(std::uint64_t written, std::uint64_t total, const std::string& part) {
  // Without this branch an unknown length would read as "512 of 0 bytes"; with a total of 2048 the
  // text says "512 of 2048 bytes".
  if (total == 0)
    return failed("Connection closed early, before the end of the body (" + std::to_string(written) + " bytes)",
                  http_failure::network, part);
  return failed("Connection closed early (" + std::to_string(written) + " of " + std::to_string(total) + " bytes)",
                http_failure::network, part);
}

}  // namespace velloran::transfer_step
