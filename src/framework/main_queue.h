// Posting work to the main thread's GLib loop from any thread. One queue keeps the order in which
// closures were posted, whichever threads posted them; the poster never waits.
#pragma once

#include <functional>

namespace velloran::framework {

// Queues `op` to run on the main thread. False (and `op` is dropped) once the queue is closed
// because the program is ending.
bool post_to_main(std::function<void()> op);

// Stops taking work; closures already queued are dropped.
void close_main_queue();

// Opens the queue again (tests that run several loops in one process).
void reopen_main_queue();

}  // namespace velloran::framework
