// Whether a window's tooltips are held back. A press of a button or a key may open something
// under the pointer or change what is there (a dialog, a menu, Stop becoming Resume), but the web
// view learns what the pointer is over only when it moves: until it does, the tooltip of what was
// there is not shown again.
#pragma once

#include <optional>
#include <utility>

namespace velloran::framework {

class TooltipHold {
 public:
  // A press with the pointer at (x, y), in root-window coordinates.
  void hold_at(double x, double y) { held_at_ = std::make_pair(x, y); }
  [[nodiscard]] bool held() const { return held_at_.has_value(); }
  // The pointer moved to (x, y): a move beyond the jitter of a click lets the tooltips go.
  void pointer_at(double x, double y);

 private:
  std::optional<std::pair<double, double>> held_at_;
};

}  // namespace velloran::framework
