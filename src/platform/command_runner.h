// Starting a system program without waiting for it, behind an interface so that a test can
// record what would run (the power actions must never run for real in a test).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velloran::platform {

// How a started program ended.
struct CommandResult {
  bool started = false;
  std::optional<int> exit_code;  // set when it exited normally
  // The system's text when it could not start, else the last line it wrote (its complaint,
  // when it failed).
  std::string detail;

  [[nodiscard]] bool ok() const { return started && exit_code == 0; }
};

using CommandDone = std::function<void(const CommandResult&)>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts `program` with `args` and returns at once; false when it could not start. `done`,
  // when given, is called once with the outcome (also when it could not start), on a thread of
  // the runner's: the caller never waits for the program.
  virtual bool start(const std::string& program, const std::vector<std::string>& args, CommandDone done = {}) = 0;
};

// Runs the programs for real; a thread of its own reaps each child.
[[nodiscard]] CommandRunner& system_command_runner();

}  // namespace velloran::platform
