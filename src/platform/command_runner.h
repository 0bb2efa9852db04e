// Starting a system program without waiting for it, behind an interface so that a test can
// record what would run (the power actions must never run for real in a test).
#pragma once

#include <string>
#include <vector>

namespace velloran::platform {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts `program` with `args`, output discarded, not waited for. False when it could not start.
  virtual bool start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Runs the programs for real; a thread of its own reaps each child.
[[nodiscard]] CommandRunner& system_command_runner();

}  // namespace velloran::platform
