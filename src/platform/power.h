// What the computer does when the scheduled queue has finished: hibernate, or a shutdown one
// minute ahead that the user can still cancel. Both go through systemd-logind.
#pragma once

#include <string_view>

#include "platform/command_runner.h"

namespace velloran::platform {

inline constexpr std::string_view kShutdownMessage = "Velloran finished the scheduled queue.";

// "systemctl hibernate".
bool hibernate(CommandRunner& runner);
// "shutdown -P +1 <message>": logind schedules the power-off 60 s ahead and announces it;
// "shutdown -c" cancels it.
bool schedule_shutdown(CommandRunner& runner);
bool cancel_shutdown(CommandRunner& runner);

}  // namespace velloran::platform
