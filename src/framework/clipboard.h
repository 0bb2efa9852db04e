// The desktop clipboard's text; main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velloran::framework {

// Asks for the clipboard's text; `done` runs on the main thread with nothing when it holds none.
void read_clipboard_text(std::function<void(std::optional<std::string>)> done);

// Calls `changed` on the main thread each time the clipboard gets a new owner (something was
// copied), for as long as the program runs. False when the display cannot tell: the caller
// then has to look for itself now and then.
bool watch_clipboard_owner(std::function<void()> changed);

// Puts `text` on the clipboard.
void write_clipboard_text(const std::string& text);

}  // namespace velloran::framework
