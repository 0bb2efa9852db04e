/*
 * Centres a window by halving the spare space: 800 wide in 1920 starts 560 from the left.
 */
#include "framework/window_attributes.h"

#include <algorithm>

namespace velloran::framework {

std::pair<int, int> centre_in(const Rect& area, int width, int height) {
  return {area.x + std::max((area.width - width) / 2, 0), area.y + std::max((area.height - height) / 2, 0)};
}

}  // namespace velloran::framework
