/*
 * Runs the notification text, sound name and window placement helpers over tables of inputs with
 * exact expected results, sharing no state between cases.
 */
#include "framework/desktop_text.h"

#include <gtest/gtest.h>

#include "framework/window_attributes.h"

namespace velloran::framework {
namespace {

TEST(DesktopText, NotificationBodyIsEscaped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain.zip", "plain.zip"},
               {"a<b>&c", "a&lt;b&gt;&amp;c"},
               {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
               {"say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
               {"&amp;", "&amp;amp;"},
               {"", ""}};
  // Text that is escaped already gets escaped again ("&amp;" gives "&amp;amp;"), so a text must
  // pass through once only.
  for (const auto& c : cases) EXPECT_EQ(escape_markup(c.in), c.out) << c.in;
}

// Each embedding, override and isolate control, at the start, inside and at the end; the
// marks that only set a direction (U+200E, U+200F) and other E2 80 xx characters stay.
TEST(DesktopText, BidiControlsAreReplacedInNotificationTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"invoice\u202Efdp.exe", "invoice_fdp.exe"},
               {"\u202A\u202B\u202C\u202D\u202E", "_____"},
               {"\u2066a\u2067b\u2068c\u2069", "_a_b_c_"},
               {"\u2069", "_"},
               {"keep \u2014 \u2026 \u2065\u206A \u2029 \u200E\u200F", "keep \u2014 \u2026 \u2065\u206A \u2029 \u200E\u200F"},
               {"\xE2\x80", "\xE2\x80"},
               {"", ""}};
  // U+2029, U+2065 and U+206A lie just outside the replaced ranges and pin their ends; a cut-off
  // E2 80 passes unchanged.
  for (const auto& c : cases) EXPECT_EQ(without_bidi_controls(c.in), c.out) << c.in;
}

TEST(DesktopText, SoundAliases) {
  EXPECT_EQ(sound_event_for_alias("SystemAsterisk"), "dialog-information");
  EXPECT_EQ(sound_event_for_alias("SystemHand"), "dialog-error");
  // Aliases match case-sensitively, and an unknown one gives an empty name.
  EXPECT_EQ(sound_event_for_alias("systemhand"), "");
  EXPECT_EQ(sound_event_for_alias("Unknown"), "");
}

TEST(WindowPlacement, CentresInTheWorkAreaNeverOutsideIt) {
  struct Case {
    Rect area;
    int w, h;
    std::pair<int, int> at;
  } cases[] = {
      {{0, 0, 1920, 1050}, 1120, 720, {400, 165}},
      {{0, 30, 1280, 770}, 1120, 720, {80, 55}},
      {{1920, 0, 1280, 1024}, 1120, 720, {2000, 152}},
      {{0, 0, 800, 600}, 1120, 720, {0, 0}},
  };
  // Half the free space is added to the area's origin: y = 30 + (770 - 720) / 2 = 55. An 800 wide
  // area would put a 1120 wide window at -160, so it is held at the origin.
  for (const auto& c : cases) EXPECT_EQ(centre_in(c.area, c.w, c.h), c.at);
}

}  // namespace
}  // namespace velloran::framework
