// How a window is made: the attributes a window is built from, and where it goes on the screen.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velloran::framework {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Colour {
  unsigned char r = 0, g = 0, b = 0;
};

struct WindowAttributes {
  std::string label;
  std::string route;  // the part after "#" in the page address; "" for the main view
  std::string title = "Velloran";
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no limit
  int max_width = 0, max_height = 0;  // 0: no limit
  bool resizable = true;
  bool decorated = false;
  bool transparent = false;  // window and page background show what is behind
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus_on_show = true;  // false: showing it leaves the keyboard focus where it is
  bool centered = false;      // on the primary monitor's work area
  std::optional<std::pair<int, int>> position;  // logical pixels; ignored when centered
};

// The top-left corner that centres a w × h window in `area`, never left of or above it.
[[nodiscard]] std::pair<int, int> centre_in(const Rect& area, int width, int height);

// The primary monitor as the windows see it, in logical pixels.
struct MonitorInfo {
  bool found = false;
  Rect geometry;   // whole monitor
  Rect work_area;  // without panels and docks
  int scale = 1;
};

}  // namespace velloran::framework
