#include "platform/command_runner.h"

#include <thread>

#include "platform/child_process.h"

namespace velloran::platform {

namespace {

class SystemCommandRunner final : public CommandRunner {
 public:
  bool start(const std::string& program, const std::vector<std::string>& args) override {
    std::string error;
    auto child = ChildProcess::spawn({program, args, {}, false}, error);
    if (!child) return false;
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return true;
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static SystemCommandRunner runner;
  return runner;
}

}  // namespace velloran::platform
