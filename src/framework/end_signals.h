// The signals that ask the program to end (SIGTERM, SIGINT, SIGHUP: a logout, a service manager,
// a terminal closing) delivered to the main loop instead of killing the process, so the orderly
// shutdown can save the list first.
#pragma once

#include <functional>

namespace velloran::framework {

// From now on each of the three signals runs `on_signal(signal number)` on the main thread.
// Call on the main thread before the loop runs; a later call replaces the handler.
void handle_end_signals(std::function<void(int)> on_signal);

}  // namespace velloran::framework
