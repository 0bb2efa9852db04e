// When an answer to the page is made at once and when after a round trip, and when the tooltips a
// press held back come again.
#include <gtest/gtest.h>

#include <chrono>

#include "framework/answer_way.h"
#include "framework/tooltip_hold.h"

namespace velloran::framework {
namespace {

using namespace std::chrono_literals;
using W = AnswerWay;

TEST(AnswerWay, AtOnceOnlyInAContextUsedLately) {
  struct Case {
    bool have_context, always_confirm;
    std::chrono::steady_clock::duration unused_for;
    W expected;
  } cases[] = {
      {true, false, 0s, W::now},
      {true, false, 7999ms, W::now},
      {true, false, 8s, W::after_round_trip},  // the web view may drop it at 10 s
      {true, false, 1h, W::after_round_trip},
      {false, false, 0s, W::after_round_trip},  // no message has come yet
      {true, true, 0s, W::after_round_trip},    // tests that confirm every answer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_way(c.have_context, c.always_confirm, c.unused_for), c.expected)
        << "context=" << c.have_context << " confirm=" << c.always_confirm
        << " unused=" << std::chrono::duration_cast<std::chrono::milliseconds>(c.unused_for).count() << " ms";
  }
}

TEST(TooltipHold, HeldFromAPressUntilThePointerMovesBeyondAClicksJitter) {
  struct Case {
    double x, y;
    bool still_held;
  } cases[] = {
      {100, 100, true}, {102, 98, true}, {98, 102, true},  // within 2 px either way
      {103, 100, false}, {97, 100, false}, {100, 102.5, false}, {100, 97, false},
  };
  for (const auto& c : cases) {
    TooltipHold hold;
    EXPECT_FALSE(hold.held());
    hold.hold_at(100, 100);
    EXPECT_TRUE(hold.held());
    hold.pointer_at(c.x, c.y);
    EXPECT_EQ(hold.held(), c.still_held) << c.x << "," << c.y;
  }
}

TEST(TooltipHold, MovesAreMeasuredFromTheLatestPressAndAReleasedHoldStaysReleased) {
  TooltipHold hold;
  hold.pointer_at(500, 500);  // no press yet: nothing to let go
  EXPECT_FALSE(hold.held());

  hold.hold_at(10, 10);
  hold.pointer_at(12, 12);
  hold.hold_at(50, 50);  // a second press elsewhere
  hold.pointer_at(12, 12);
  EXPECT_FALSE(hold.held());

  hold.pointer_at(50, 50);  // back where the press was: the web view has looked again already
  EXPECT_FALSE(hold.held());
}

}  // namespace
}  // namespace velloran::framework
