// Closing another process's window as the window manager's close button does (kept apart: the X
// headers' macros clash with the test framework's names).
#pragma once

namespace velloran::test {

void request_close(unsigned long window_id);

}  // namespace velloran::test
