// Keeps a failure that repeats at every attempt (a save into a folder that stays unwritable)
// from filling the log: the first failure and every change of error are logged, the same
// error again at most once a period; a success starts over.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velloran {

class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureLog(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}

  // Whether the failure with `message` should be logged now; counts the ones passed over.
  [[nodiscard]] bool should_log(const std::string& message, Clock::time_point now = Clock::now());
  // How many failures were passed over since the last one logged (for the next line).
  [[nodiscard]] int passed_over() const { return passed_over_; }
  void succeeded();

 private:
  Clock::duration period_;
  std::optional<std::string> last_message_;
  Clock::time_point last_logged_{};
  int passed_over_ = 0;
  int pending_passed_over_ = 0;
};

}  // namespace velloran
