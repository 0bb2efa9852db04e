#include "log/daily_file.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/temp_folder.h"

namespace velloran::log {
namespace {

using namespace std::chrono;
using test::TempFolder;

system_clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "old\n"; }

TEST(DailyFileName, UsesTheUtcDateWithFixedWidths) {
  struct Case {
    system_clock::time_point when;
    const char* expected;
  } cases[] = {
      {at(2026, 3, 7, 12), "velloran.2026-03-07.log"},
      {at(2026, 3, 7, 23, 59, 59), "velloran.2026-03-07.log"},
      {at(2026, 3, 8), "velloran.2026-03-08.log"},
      {at(2000, 1, 2), "velloran.2000-01-02.log"},
      {at(2024, 12, 31, 23, 59, 59) + milliseconds(999), "velloran.2024-12-31.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(daily_file_name("velloran", "log", c.when), c.expected);
}

TEST(DailyFileName, ParsesOnlyItsOwnForm) {
  struct Case {
    const char* name;
    bool dated;
  } cases[] = {
      {"velloran.2026-03-07.log", true},
      {"velloran.2024-02-29.log", true},
      {"velloran.2023-02-29.log", false},  // not a real day
      {"velloran.2026-13-01.log", false},
      {"velloran.2026-3-07.log", false},
      {"velloran.2026-03-07.log.1", false},
      {"velloran.2026-03-07.txt", false},
      {"other.2026-03-07.log", false},
      {"velloran-2026-03-07.log", false},
      {"velloran.2026_03_07.log", false},
      {"velloran.log", false},
      {"Velloran.2026-03-07.log", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_daily_file_name(c.name, "velloran", "log").has_value(), c.dated) << c.name;
  }
}

TEST(DailyFilePrune, KeepsTheNewestDatedFilesAndLeavesOthersAlone) {
  TempFolder tmp;
  for (int d = 1; d <= 9; ++d) touch(tmp.path() / daily_file_name("velloran", "log", at(2026, 1, d)));
  touch(tmp.path() / "velloran.log");
  touch(tmp.path() / "notes.2026-01-01.log");
  touch(tmp.path() / "velloran.2026-01-01.txt");

  auto deleted = prune_daily_files(tmp.path(), "velloran", "log", 7);
  EXPECT_EQ(deleted, (std::vector<std::string>{"velloran.2026-01-01.log", "velloran.2026-01-02.log"}));
  auto left = names_in(tmp.path());
  EXPECT_EQ(left.size(), 10u);
  EXPECT_TRUE(left.count("velloran.log"));
  EXPECT_TRUE(left.count("notes.2026-01-01.log"));
  EXPECT_TRUE(left.count("velloran.2026-01-01.txt"));
  EXPECT_TRUE(left.count("velloran.2026-01-03.log"));
}

TEST(DailyFileWriter, OpeningPrunesAndRunAcrossMidnightWritesTwoFiles) {
  TempFolder tmp;
  // Seven older files exist: opening today's makes eight, so the oldest goes at once.
  for (int d = 1; d <= 7; ++d) touch(tmp.path() / daily_file_name("velloran", "log", at(2026, 2, d)));

  DailyFileWriter writer(tmp.path(), "velloran", "log", 7);
  ASSERT_TRUE(writer.open(at(2026, 2, 10, 23, 59, 58)));
  EXPECT_FALSE(names_in(tmp.path()).count("velloran.2026-02-01.log"));
  EXPECT_EQ(names_in(tmp.path()).size(), 7u);

  writer.write(at(2026, 2, 10, 23, 59, 59), "before midnight\n");
  writer.write(at(2026, 2, 11, 0, 0, 0), "after midnight\n");
  writer.write(at(2026, 2, 11, 0, 0, 1), "still the new day\n");

  EXPECT_EQ(velloran::testing::read_file(tmp.path() / "velloran.2026-02-10.log"), "before midnight\n");
  EXPECT_EQ(velloran::testing::read_file(tmp.path() / "velloran.2026-02-11.log"), "after midnight\nstill the new day\n");
  auto left = names_in(tmp.path());
  EXPECT_EQ(left.size(), 7u);
  EXPECT_FALSE(left.count("velloran.2026-02-02.log"));  // pruned at the switch
  EXPECT_EQ(writer.current_path(), tmp.path() / "velloran.2026-02-11.log");
  EXPECT_EQ(std::filesystem::status(writer.current_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DailyFileWriter, AppendsToAnExistingFileOfTheDay) {
  TempFolder tmp;
  touch(tmp.path() / "velloran.2026-02-10.log");
  DailyFileWriter writer(tmp.path(), "velloran", "log", 7);
  ASSERT_TRUE(writer.open(at(2026, 2, 10, 8)));
  writer.write(at(2026, 2, 10, 8), "new\n");
  EXPECT_EQ(velloran::testing::read_file(tmp.path() / "velloran.2026-02-10.log"), "old\nnew\n");
}

TEST(DailyFileWriter, CannotOpenInAMissingFolder) {
  TempFolder tmp;
  DailyFileWriter writer(tmp.path() / "missing", "velloran", "log", 7);
  EXPECT_FALSE(writer.open(at(2026, 2, 10)));
}

}  // namespace
}  // namespace velloran::log
