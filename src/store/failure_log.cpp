/*
 * Picks which failures are worth a log line and counts the others, until a success or a logged
 * failure resets that count.
 */
#include "store/failure_log.h"

namespace velloran {

bool FailureLog::should_log(const std::string& message, Clock::time_point now) {
  const bool log = !last_message_ || *last_message_ != message || now - last_logged_ >= period_;
  if (!log) {
    ++pending_passed_over_;
    return false;
  }
  // Moved over before the reset, so the caller can still read it after this returns true.
  passed_over_ = pending_passed_over_;
  pending_passed_over_ = 0;
  last_message_ = message;
  last_logged_ = now;
  return true;
}

void FailureLog::succeeded() {
  last_message_.reset();
  passed_over_ = 0;
  pending_passed_over_ = 0;
}

}  // namespace velloran
