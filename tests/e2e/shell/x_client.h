// The tests' own X client: what a window manager, a screen reader of pixels and a keyboard do to
// another process's windows (kept apart: the X headers' macros clash with the test framework's
// names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velloran::test {

// Asks a window to close, as the window manager's close button does.
void request_close(unsigned long window_id);

// The client windows titled `title` that are on the screen (mapped and viewable).
std::vector<unsigned long> viewable_windows(const std::string& title);

// What a window shows, as 8-bit RGB rows (empty when it cannot be read).
struct Frame {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};
Frame grab(unsigned long window_id);

// Share of a frame's pixels that are light (every channel above 0xd0): an empty web view's white
// or the light palette's background.
double light_share(const Frame& frame);

// How many colours a frame shows (counted up to 1000).
int colours(const Frame& frame);

// Types `text` with key events of the X server into the window that has the keyboard focus (US
// layout; digits, letters, ':' and the like).
void type_keys(const std::string& text);
// Presses and releases one key by its X name ("Tab", "Return", "End"), with Control or Shift
// held when asked.
void press_key(const std::string& name, bool control = false, bool shift = false);

// Where a window is on the screen.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};
Box box_of(unsigned long window_id);

// A left click at (x, y) of a window, through the X server as a mouse does.
void click(unsigned long window_id, int x, int y);
// The pointer moved to (x, y) of a window, no button pressed.
void move_pointer(unsigned long window_id, int x, int y);

// The window manager's view: its client windows from the bottom to the top
// (_NET_CLIENT_LIST_STACKING), and the one it gave the keyboard (_NET_ACTIVE_WINDOW, 0 for none).
std::vector<unsigned long> stacking_order();
unsigned long active_window();
// True when `upper` stands above `lower` in that order.
bool stands_above(unsigned long upper, unsigned long lower);

// The tooltips on the screen (override-redirect windows of the tooltip type), where they are.
std::vector<Box> tooltips();

}  // namespace velloran::test
