/*
 * Checks two settings rules with tables of cases: whether a schedule is open at a given weekday
 * and minute, and whether a capture list names a file extension. Both are asked through free
 * functions that take all their input as arguments, so the tests need no data folder and can run
 * in any order. Weekdays count from 0 for Sunday to 6 for Saturday, and times are minutes since
 * midnight.
 */
#include "settings/schedule_window.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

// Turns a clock time into the minute of the day, so at(5, 59) is 359, the last minute before a
// stop at 360.
constexpr unsigned at(unsigned hour, unsigned minute) { return hour * 60 + minute; }

TEST(ScheduleWindow, OpensBetweenStartAndStop) {
  // 1320 is 22:00 and 360 is 06:00; a stop below the start makes the window cross midnight. The
  // empty day list sets no limit on the weekday, which is why day 3 is open.
  const Schedule overnight{true, 1320, 360, {}, "none"};
  const Schedule weekdays{true, 120, 420, {1, 2, 3, 4, 5}, "none"};
  const Schedule same{true, 600, 600, {}, "none"};
  const Schedule off{false, 0, 1440, {}, "none"};
  // The window covers the whole day, so only the day list can keep it shut: 7 is not taken as a
  // second name for Sunday.
  const Schedule day_seven{true, 0, 1440, {7}, "none"};
  const Schedule friday_nights{true, at(22, 0), at(2, 0), {5}, "none"};
  const Schedule sunday_nights{true, at(23, 0), at(1, 0), {0}, "none"};
  struct Case {
    const char* name;
    // A reference, so the schedules above must outlive the table.
    const Schedule& schedule;
    unsigned weekday;
    unsigned minute;
    bool open;
  };
  const Case cases[] = {
      {"across midnight, late", overnight, 3, at(22, 0), true},
      {"across midnight, early", overnight, 3, at(5, 59), true},
      {"across midnight, stop minute", overnight, 3, at(6, 0), false},
      {"across midnight, before start", overnight, 3, at(21, 59), false},
      {"start minute is inside", weekdays, 1, at(2, 0), true},
      {"stop minute is outside", weekdays, 1, at(7, 0), false},
      {"Saturday", weekdays, 6, at(3, 0), false},
      {"Sunday", weekdays, 0, at(3, 0), false},
      {"Friday", weekdays, 5, at(3, 0), true},
      {"equal start and stop", same, 2, at(10, 0), false},
      {"scheduler off", off, 2, at(10, 0), false},
      {"weekday seven never comes", day_seven, 0, at(10, 0), false},
      // A window across midnight belongs to the day it starts.
      {"Friday night, Friday 22:00", friday_nights, 5, at(22, 0), true},
      {"Friday night, Saturday 01:59", friday_nights, 6, at(1, 59), true},
      {"Friday night, Saturday 02:00", friday_nights, 6, at(2, 0), false},
      {"Friday night, Friday 01:00", friday_nights, 5, at(1, 0), false},
      {"Friday night, Saturday 22:00", friday_nights, 6, at(22, 0), false},
      {"Friday night, Thursday 23:00", friday_nights, 4, at(23, 0), false},
      {"Sunday night reaches into Monday", sunday_nights, 1, at(0, 30), true},
      {"Sunday night, Sunday 00:30", sunday_nights, 0, at(0, 30), false},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule_window_open(c.schedule, c.weekday, c.minute), c.open) << c.name;
}

TEST(CaptureList, NamesExtensionsOfTheDefaultList) {
  const std::string list(default_capture_extensions);
  // An entry has to match in full and in either letter case: "zi" and "r2" are refused although
  // "zip" and "r05" are named.
  const std::pair<const char*, bool> cases[] = {
      {"zip", true}, {"Zip", true}, {"ZIP", true}, {"r05", true}, {"R17", true}, {"r2", false},
      {"html", false}, {"", false}, {"torrent", true}, {"7z", true}, {"mp4", true}, {"zi", false},
  };
  for (const auto& [extension, named] : cases) EXPECT_EQ(capture_list_names(list, extension), named) << extension;
}

TEST(CaptureList, EntriesAreSeparatedByAnyWhiteSpace) {
  // The separators are an ideographic space, a tab, a newline, a no-break space and plain spaces,
  // with some at both ends. "isox" is matched by "iso*" alone, while "pd" shows that an entry
  // without a star does not match by its beginning.
  const std::string list = "\u3000pdf\tdoc\nISO\u00a0 iso* ";
  for (const char* extension : {"PDF", "doc", "iso", "isox"}) EXPECT_TRUE(capture_list_names(list, extension)) << extension;
  EXPECT_FALSE(capture_list_names(list, "pd"));
  EXPECT_FALSE(capture_list_names("", "zip"));
  EXPECT_FALSE(capture_list_names("   ", "zip"));
  // Only ASCII letters change case: "é" does not match "É".
  EXPECT_FALSE(capture_list_names("É", "é"));
  EXPECT_TRUE(capture_list_names("*", "anything"));
}

}  // namespace
}  // namespace velloran
