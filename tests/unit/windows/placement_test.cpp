/*
 * Pins down the geometry of the popups and the widget with tables of exact coordinates: where each
 * opens, how it is kept on the screen and how it changes height. The functions under test get
 * plain numbers and optional values, so no window or display is needed. The last table covers the
 * short delay before a hidden widget may be shown again.
 */
#include "windows/placement.h"

#include <limits>

#include <gtest/gtest.h>

namespace velloran::windows {
namespace {

const Size kFullHd{1920, 1080};

TEST(ScreenSize, FallsBackToFullHd) {
  EXPECT_EQ(screen_size(std::nullopt), kFullHd);
  // A zero size is treated like a missing one, so later placement never works with an empty
  // screen.
  EXPECT_EQ(screen_size(Size{0, 0}), kFullHd);
  EXPECT_EQ(screen_size(Size{1280, 720}), (Size{1280, 720}));
}

TEST(LogicalAnchor, DividesByTheScale) {
  const Point p = logical_anchor({1800, 1060}, 1.5);
  EXPECT_DOUBLE_EQ(p.x, 1200);
  EXPECT_NEAR(p.y, 706.67, 0.01);
  // A scale of 0 leaves the point undivided instead of producing infinities.
  EXPECT_EQ(logical_anchor({10, 20}, 0), (Point{10, 20}));
}

TEST(PopupPlacement, Table) {
  struct Case {
    Size screen;
    Point expected;
  };
  // The popup is 396 by 220, centred across, with 40% of the spare height above it: on 1280x720,
  // (1280 - 396) / 2 = 442 and 0.4 * (720 - 220) = 200.
  const Case cases[] = {
      {{1280, 720}, {442, 200}},
      {kFullHd, {762, 344}},
      {{300, 200}, {0, 0}},    // smaller than the popup: pinned to the edge on both axes
      {{1000, 200}, {302, 0}},  // only one axis too small
  };
  for (const auto& c : cases) EXPECT_EQ(popup_position(c.screen), c.expected) << c.screen.width << "x" << c.screen.height;
}

// The second popup never stands on the first: beside it where the screen allows, else below or
// above, else offset from it.
TEST(PopupClearOf, Table) {
  struct Case {
    const char* what;
    Frame mine, other;
    Size screen;
    Point expected;
  };
  const Frame centred{442, 232, 396, 220};
  // The popups keep a gap of 12: right is 442 + 396 + 12 = 850, left is 800 - 396 - 12 = 392.
  // Below uses the other popup's height, 232 + 203 + 12 = 447, and above uses its own, 300 - 220 -
  // 12 = 68. In the last row a gap of 4 is too little, so the popup moves although the frames do
  // not overlap.
  const Case cases[] = {
      {"apart: stays", {10, 10, 396, 220}, {600, 400, 396, 203}, {1280, 800}, {10, 10}},
      {"on the same spot: beside it, right", centred, {442, 232, 396, 203}, {1280, 800}, {850, 232}},
      {"no room on the right: left", {800, 232, 396, 220}, {800, 232, 396, 203}, {1280, 800}, {392, 232}},
      {"no room beside: below", {302, 232, 396, 220}, {302, 232, 396, 203}, {1000, 800}, {302, 447}},
      {"no room beside or below: above", {302, 300, 396, 220}, {302, 300, 396, 203}, {1000, 560}, {302, 68}},
      {"no room anywhere: offset", {0, 0, 396, 220}, {0, 0, 396, 203}, {500, 300}, {32, 32}},
      {"touching counts as meeting", {442, 232 + 203 + 4, 396, 220}, {442, 232, 396, 203}, {1280, 800}, {850, 439}},
  };
  for (const auto& c : cases) EXPECT_EQ(popup_clear_of(c.mine, c.other, c.screen), c.expected) << c.what;
}

TEST(PopupFit, ClampsTheHeight) {
  // The range is 140 to 640. NaN needs its own handling, since it compares false with both limits
  // and would pass through std::clamp unchanged.
  const std::pair<double, double> cases[] = {{100, 140}, {140, 140}, {300.5, 300.5}, {640, 640}, {1000, 640},
                                             {-5, 140}, {std::numeric_limits<double>::quiet_NaN(), 140}};
  for (const auto& [wanted, height] : cases) EXPECT_EQ(popup_fit_height(wanted), height) << wanted;
}

TEST(WidgetPosition, Table) {
  struct Case {
    const char* name;
    std::optional<Point> anchor;
    double height;
    Size screen;
    Point expected;
  };
  // The widget is 340 wide and centred on the click, 1000 - 170 = 830, with 30 between them: 1060
  // - 30 - 92 = 938 above, 12 + 30 = 42 below. A margin of 8 then limits the result, so at height
  // 520 the y of 570 becomes 1080 - 520 - 8 = 552. Without an anchor the distances are 12 from the
  // right and 60 from the bottom.
  const Case cases[] = {
      {"tray at the bottom opens above the click", Point{1000, 1060}, 92, kFullHd, {830, 938}},
      {"near the right edge stays 8 inside", Point{1900, 1060}, 92, kFullHd, {1572, 938}},
      {"near the left edge stays 8 inside", Point{20, 1060}, 92, kFullHd, {8, 938}},
      {"tray at the top opens below the click", Point{1000, 12}, 92, kFullHd, {830, 42}},
      {"exactly the middle counts as the upper half", Point{1000, 540}, 92, kFullHd, {830, 570}},
      {"opening below would pass the bottom margin", Point{1000, 540}, 520, kFullHd, {830, 552}},
      {"no anchor: lower right corner", std::nullopt, 92, kFullHd, {1568, 928}},
      {"no anchor, taller widget", std::nullopt, 300, kFullHd, {1568, 720}},
      {"tiny screen pins it to the margin", std::nullopt, 92, Size{200, 80}, {8, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(widget_position(c.anchor, c.height, c.screen), c.expected) << c.name;
}

TEST(WidgetFit, Table) {
  struct Case {
    const char* name;
    double wanted;
    std::optional<double> current;
    std::optional<Point> position;
    Size screen;
    std::optional<Frame> expected;
  };
  // The bottom edge is held: 928 + 92 = 1020, so height 300 starts at 720. The height is limited
  // to 56..520 before that step. Here the frame may touch the screen edge, 1920 - 340 = 1580,
  // without the margin of 8. The corner for an unknown position lies 24 from the right and 56 from
  // the bottom, unlike the one in the table above.
  const Case cases[] = {
      {"grows upwards keeping the bottom edge", 300, 92, Point{1568, 928}, kFullHd, Frame{1568, 720, 340, 300}},
      {"shrinks downwards keeping the bottom edge", 92, 300, Point{1568, 720}, kFullHd, Frame{1568, 928, 340, 92}},
      {"too small is raised to 56", 40, 92, Point{1568, 928}, kFullHd, Frame{1568, 964, 340, 56}},
      {"too tall is lowered to 520", 600, 92, Point{1568, 928}, kFullHd, Frame{1568, 500, 340, 520}},
      {"the same height changes nothing", 92, 92, Point{1568, 928}, kFullHd, std::nullopt},
      {"less than a pixel changes nothing", 92.6, 92, Point{1568, 928}, kFullHd, std::nullopt},
      {"unknown present height counts as unchanged", 300, std::nullopt, Point{1568, 928}, kFullHd, std::nullopt},
      {"past the right edge is pulled back", 200, 92, Point{1700, 928}, kFullHd, Frame{1580, 820, 340, 200}},
      {"growing past the top stops at 0", 520, 92, Point{100, 50}, kFullHd, Frame{100, 0, 340, 520}},
      {"negative position counts as 0", 100, 92, Point{-30, -500}, kFullHd, Frame{0, 0, 340, 100}},
      {"unknown position: lower right corner", 300, 92, std::nullopt, kFullHd, Frame{1556, 724, 340, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(widget_fit(c.wanted, c.current, c.position, c.screen), c.expected) << c.name;
}

TEST(WidgetToggleGuard, Table) {
  struct Case {
    std::uint64_t now, hidden_at;
    bool may_show;
  };
  // The widget may show again once 400 ms have passed. The times are unsigned, so a plain
  // subtraction in the last row would wrap to a huge value and wrongly allow it.
  const Case cases[] = {
      {1'000'000, 0, true},          // never hidden
      {1'000'000, 999'700, false},   // the click that took the focus away
      {1'000'000, 999'601, false},   // 399 ms
      {1'000'000, 999'600, true},    // exactly 400 ms
      {1'000'000, 1'000'500, false}, // the clock went back: no time passed
  };
  for (const auto& c : cases) EXPECT_EQ(widget_may_show(c.now, c.hidden_at), c.may_show) << c.now << " " << c.hidden_at;
}

}  // namespace
}  // namespace velloran::windows
