/*
 * Works out popup and widget geometry purely from its arguments, with the screen's top-left corner
 * at 0,0 and no state between calls. Positions are first computed freely and then clamped, with
 * the upper limit itself kept from going below the lower one or the lower limit applied last, so a
 * small screen still gives a usable position. Wanted heights are tested for NaN before clamping,
 * since NaN would pass through `std::min` and `std::max` unchanged.
 */
#include "windows/placement.h"

#include <algorithm>
#include <cmath>

namespace velloran::windows {

Size screen_size(std::optional<Size> primary_monitor) {
  if (primary_monitor && primary_monitor->width > 0 && primary_monitor->height > 0) return *primary_monitor;
  return {1920, 1080};
}

Point logical_anchor(Point physical, double scale) {
  // The negated test also catches NaN. At scale 1.5 a click at 300 becomes 200.
  if (!(scale > 0)) scale = 1;
  return {physical.x / scale, physical.y / scale};
}

// On 1920 × 1080 this gives (762, 344); dividing by 2.5 lifts it from the exact middle at 430.
Point popup_position(Size screen) {
  return {std::max((screen.width - kPopupWidth) * 0.5, 0.0), std::max((screen.height - kPopupHeight) / 2.5, 0.0)};
}

double popup_fit_height(double wanted) {
  if (std::isnan(wanted)) wanted = kPopupMinHeight;
  return std::min(std::max(wanted, kPopupMinHeight), kPopupMaxHeight);
}

namespace {

// A gap between two popups, so that their shadows do not touch.
constexpr double kPopupGap = 12;

// The comparisons are strict, so frames exactly 12 apart do not meet and the positions tried below
// pass this test.
bool overlap(const Frame& a, const Frame& b) {
  return a.x < b.x + b.width + kPopupGap && b.x < a.x + a.width + kPopupGap && a.y < b.y + b.height + kPopupGap &&
         b.y < a.y + a.height + kPopupGap;
}

bool on_screen(const Frame& f, Size screen) {
  return f.x >= 0 && f.y >= 0 && f.x + f.width <= screen.width && f.y + f.height <= screen.height;
}

}  // namespace

Point popup_clear_of(const Frame& mine, const Frame& other, Size screen) {
  if (!overlap(mine, other)) return {mine.x, mine.y};
  // Side by side first: a popup grows and shrinks downwards with its page, so one above or below
  // the other could meet it again later.
  const Point tries[] = {
      {other.x + other.width + kPopupGap, mine.y},
      {other.x - kPopupGap - mine.width, mine.y},
      {mine.x, other.y + other.height + kPopupGap},
      {mine.x, other.y - kPopupGap - mine.height},
  };
  // Two popups both at (762, 344) on 1920 × 1080: the right-hand try is x = 1170, ending at 1566,
  // so it is taken.
  for (const Point& p : tries)
    if (on_screen(Frame{p.x, p.y, mine.width, mine.height}, screen)) return p;
  return {std::max(std::min(other.x + 32, screen.width - mine.width), 0.0),
          std::max(std::min(other.y + 32, screen.height - mine.height), 0.0)};
}

Point widget_position(std::optional<Point> anchor, double height, Size screen) {
  double x = 0, y = 0;
  if (anchor) {
    x = anchor->x - kWidgetWidth / 2;
    // A click at y = 1060 on a 1080 screen with height 92 gives 938.
    y = anchor->y > 0.5 * screen.height ? anchor->y - 30 - height : anchor->y + 30;
  } else {
    x = screen.width - kWidgetWidth - 12;
    y = screen.height - 60 - height;
  }
  // Written as max-then-min so that a screen smaller than the widget pins it to the margin.
  x = std::max(std::min(x, std::max(screen.width - kWidgetWidth - 8, 8.0)), 8.0);
  y = std::max(std::min(y, std::max(screen.height - height - 8, 8.0)), 8.0);
  return {x, y};
}

std::optional<Frame> widget_fit(double wanted, std::optional<double> current_height, std::optional<Point> position,
                                Size screen) {
  if (std::isnan(wanted)) wanted = kWidgetMinHeight;
  const double h = std::min(std::max(wanted, kWidgetMinHeight), kWidgetMaxHeight);
  // An unknown current height is taken as the target, so the difference is 0 and nothing is
  // resized.
  const double c = current_height.value_or(h);
  if (std::abs(c - h) < 1) return std::nullopt;
  double x = 0, y = 0;
  if (position) {
    x = std::min(std::max(screen.width - kWidgetWidth, 0.0), std::max(position->x, 0.0));
    // Growing from 92 to 200 at y = 928 moves the top to 820; the bottom stays at 1020.
    y = std::min(std::max(screen.height - h, 0.0), std::max(position->y + c - h, 0.0));
  } else {
    x = std::min(std::max(screen.width - kWidgetWidth, 0.0), std::max(screen.width - 364, 8.0));
    y = std::min(std::max(screen.height - h, 0.0), std::max(screen.height - 56 - h, 0.0));
  }
  return Frame{x, y, kWidgetWidth, h};
}

// The limit is inclusive: hidden at 5000, it may show from 5400.
bool widget_may_show(std::uint64_t now_ms, std::uint64_t hidden_at_ms) {
  const std::uint64_t since = now_ms > hidden_at_ms ? now_ms - hidden_at_ms : 0;
  return since >= kWidgetReopenGuardMs;
}

}  // namespace velloran::windows
