// A message box for a start that ends before the application exists (another instance holds the
// data folder but cannot be reached): the user sees why nothing opened, not only a line on stderr.
#pragma once

#include <string>

namespace velloran::framework {

// Shows `text` in an error message box titled `title` and waits until the user closes it. False,
// at once, when no display can be opened.
bool show_startup_message(const std::string& title, const std::string& text);

}  // namespace velloran::framework
