/*
 * Runs the system's own commands through a CommandRunner and turns the outcome of hibernating or
 * shutting down into one call of the caller's callback, with nothing on success or a sentence for
 * the user. Hibernation chains a second command inside the first one's callback; the runner is
 * captured there by reference, so it must still exist when the first command ends.
 */
#include "platform/power.h"

#include <memory>
#include <string>

namespace velloran::platform {

namespace {

std::string reason(const CommandResult& r) {
  if (!r.detail.empty()) return r.detail;
  if (r.exit_code) return "it ended with code " + std::to_string(*r.exit_code);
  return "it did not run";
}

std::string failure_text(std::string_view what, const std::string& program, const CommandResult& r) {
  return std::string(what) + " (" + program + ": " + reason(r) + ").";
}

}  // namespace

void hibernate_or_suspend(CommandRunner& runner, PowerDone done) {
  auto shared = std::make_shared<PowerDone>(std::move(done));
  runner.start("systemctl", {"hibernate"}, [&runner, shared](const CommandResult& hibernated) {
    if (hibernated.ok()) {
      if (*shared) (*shared)(std::nullopt);
      return;
    }
    // The hibernate result is copied along because it explains the failure when suspend could not
    // even be started; otherwise suspend's own result is reported.
    runner.start("systemctl", {"suspend"}, [shared, hibernated](const CommandResult& suspended) {
      if (!*shared) return;
      if (suspended.ok()) return (*shared)(std::nullopt);
      (*shared)(failure_text("The computer could not be put to sleep after the scheduled queue", "systemctl",
                             suspended.started ? suspended : hibernated));
    });
  });
}

void schedule_shutdown(CommandRunner& runner, PowerDone done) {
  runner.start("shutdown", {"-P", "+1", std::string(kShutdownMessage)}, [done = std::move(done)](const CommandResult& r) {
    if (!done) return;
    if (r.ok()) return done(std::nullopt);
    done(failure_text("The computer could not be shut down after the scheduled queue", "shutdown", r));
  });
}

bool cancel_shutdown(CommandRunner& runner) { return runner.start("shutdown", {"-c"}); }

}  // namespace velloran::platform
