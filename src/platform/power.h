// What the computer does when the scheduled queue has finished: hibernate (or suspend where it
// cannot), or a shutdown one minute ahead that the user can still cancel. Both go through
// systemd-logind; the outcome is reported, never assumed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/command_runner.h"

namespace velloran::platform {

inline constexpr std::string_view kShutdownMessage = "Velloran finished the scheduled queue.";

// Called once, on a thread of the runner's: nothing when the system took the action, else a
// sentence for the user saying it did not.
using PowerDone = std::function<void(std::optional<std::string> failure)>;

// "systemctl hibernate"; when that is refused (hibernation is often not set up on Linux, and
// logind then says it is not possible), "systemctl suspend".
void hibernate_or_suspend(CommandRunner& runner, PowerDone done);
// "shutdown -P +1 <message>": logind schedules the power-off 60 s ahead and announces it;
// "shutdown -c" cancels it.
void schedule_shutdown(CommandRunner& runner, PowerDone done);
bool cancel_shutdown(CommandRunner& runner);

}  // namespace velloran::platform
