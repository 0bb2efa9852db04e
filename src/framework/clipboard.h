// The desktop clipboard's text; main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velloran::framework {

// Asks for the clipboard's text; `done` runs on the main thread with nothing when it holds none.
void read_clipboard_text(std::function<void(std::optional<std::string>)> done);

// Puts `text` on the clipboard.
void write_clipboard_text(const std::string& text);

}  // namespace velloran::framework
