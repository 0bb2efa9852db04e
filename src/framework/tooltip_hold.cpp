#include "framework/tooltip_hold.h"

#include <cmath>

namespace velloran::framework {

void TooltipHold::pointer_at(double x, double y) {
  // A moved pointer (not the jitter of a click) makes the web view look again at what is under it.
  if (held_at_ && (std::abs(x - held_at_->first) > 2 || std::abs(y - held_at_->second) > 2)) {
    held_at_.reset();
  }
}

}  // namespace velloran::framework
