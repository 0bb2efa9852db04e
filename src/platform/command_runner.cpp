/*
 * Launches a program on the calling thread, then leaves the wait to a detached thread that drains
 * the output and reports the outcome through `done`.
 */
#include "platform/command_runner.h"

#include <thread>

#include "platform/child_process.h"

namespace velloran::platform {

namespace {

// A power command answers in moments; one that hangs is given up on, not waited for forever.
constexpr auto kCommandLimit = std::chrono::minutes(5);

class SystemCommandRunner final : public CommandRunner {
 public:
  bool start(const std::string& program, const std::vector<std::string>& args, CommandDone done) override {
    std::string error;
    auto child = ChildProcess::spawn({program, args, {}, true}, error);
    if (!child) {
      if (done) done(CommandResult{false, std::nullopt, error});
      return false;
    }
    // The thread must own the child: ChildProcess kills a running child when destroyed, so one
    // left in this scope would die as start returns.
    std::thread([c = std::move(*child), done = std::move(done)]() mutable {
      std::string last;
      const auto result = c.wait(ChildProcess::Clock::now() + kCommandLimit, [&last](ChildStream, std::string_view line) {
        // Blank lines are passed over, so empty output at the end doesn't wipe the last message.
        if (line.find_first_not_of(" \t") != std::string_view::npos) last = std::string(line);
      });
      if (!done) return;
      CommandResult outcome{true, result.exit_code, std::move(last)};
      // Both fallbacks fill only an empty detail: a run that printed "busy" before its deadline
      // still reports "busy".
      if (result.timed_out && outcome.detail.empty()) outcome.detail = "it did not finish";
      if (result.signal && outcome.detail.empty()) outcome.detail = "it was ended by signal " + std::to_string(*result.signal);
      done(outcome);
    }).detach();
    return true;
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static SystemCommandRunner runner;
  return runner;
}

}  // namespace velloran::platform
