#include "platform/power.h"

#include <string>

namespace velloran::platform {

bool hibernate(CommandRunner& runner) { return runner.start("systemctl", {"hibernate"}); }

bool schedule_shutdown(CommandRunner& runner) {
  return runner.start("shutdown", {"-P", "+1", std::string(kShutdownMessage)});
}

bool cancel_shutdown(CommandRunner& runner) { return runner.start("shutdown", {"-c"}); }

}  // namespace velloran::platform
