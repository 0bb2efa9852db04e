// Where the popups and the downloads widget go on the screen and how they follow their page's
// height. Pure arithmetic in logical pixels; the window code applies the results.
#pragma once

#include <cstdint>
#include <optional>

namespace velloran::windows {

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The primary monitor's full size in logical pixels, 1920 × 1080 when it cannot be read. The work
// area is deliberately not used: the widget sits against the corner as on the designed desktop.
[[nodiscard]] Size screen_size(std::optional<Size> primary_monitor);

// A tray click in physical pixels as logical pixels; a scale factor that is not positive counts
// as 1.
[[nodiscard]] Point logical_anchor(Point physical, double scale);

// --- popups ("confirm", "done") ----------------------------------------------------------------
inline constexpr double kPopupWidth = 396;
inline constexpr double kPopupHeight = 220;
inline constexpr double kPopupMinHeight = 140;
inline constexpr double kPopupMaxHeight = 640;

// A new popup: centred across, a little above the middle, never off the top-left edges.
[[nodiscard]] Point popup_position(Size screen);
// The page's wanted height, kept within what a popup may be.
[[nodiscard]] double popup_fit_height(double wanted);

struct Frame;
// Where a popup with frame `mine` goes so that it does not cover `other`, the other popup on the
// screen: where it is when they do not meet, else beside the other (right, then left), else below
// or above it, whichever first lies wholly on the screen; failing all, offset down and right of it.
[[nodiscard]] Point popup_clear_of(const Frame& mine, const Frame& other, Size screen);

// --- the downloads widget ----------------------------------------------------------------------
inline constexpr double kWidgetWidth = 340;
inline constexpr double kWidgetHeight = 92;
inline constexpr double kWidgetMinHeight = 56;
inline constexpr double kWidgetMaxHeight = 520;
inline constexpr std::uint64_t kWidgetReopenGuardMs = 400;

// Next to a tray click (above it in the lower half of the screen, below it in the upper half),
// or in the lower right corner without one; always 8 pixels inside the screen.
[[nodiscard]] Point widget_position(std::optional<Point> anchor, double height, Size screen);

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// The widget's new frame for the page's wanted height: the bottom edge stays put so that it grows
// upwards, and it stays on the screen. Nothing when the height would change by less than a pixel.
// `current_height` and `position` are the window's present inner height and outer position,
// nothing when they could not be read.
[[nodiscard]] std::optional<Frame> widget_fit(double wanted, std::optional<double> current_height,
                                              std::optional<Point> position, Size screen);

// The widget toggle shows a hidden widget only once the reopen guard has passed since it was last
// hidden, so that the tray click which took its focus away does not bring it straight back. A
// clock that went backwards counts as no time passed.
[[nodiscard]] bool widget_may_show(std::uint64_t now_ms, std::uint64_t hidden_at_ms);

}  // namespace velloran::windows
