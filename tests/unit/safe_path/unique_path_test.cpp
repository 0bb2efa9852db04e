/*
 * Checks how a free target path is picked for a file name. The raw name is cleaned first, then
 * tried as it is, then with " (2)" and up, and after 9999 with a UUID. A candidate is taken when
 * something lies on disk under that name or when the caller's predicate claims it. The tests fill
 * a temporary folder, a reserved set or both and compare the path that comes back; the last ones
 * cover reserved_by_others, which builds such a predicate from a list of paths.
 */
#include "safe_path/unique_path.h"
#include "safe_path/sanitize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>

namespace velloran {
namespace {

namespace fs = std::filesystem;

class UniquePath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velloran-unique-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so dir can be set only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream closes at the end of the statement, so the file is there before the next
  // check.
  void touch(const std::string& name) const { std::ofstream(dir / name).put('x'); }

  fs::path dir;
};

// The names in on_disk, reserved and expected are all relative to the fixture's folder.
struct TakenCase {
  const char* label;
  std::string raw;
  std::vector<std::string> on_disk;
  std::vector<std::string> reserved;
  std::string expected;
};

void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.label; }

// UniquePath is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class UniquePathCases : public UniquePath, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(UniquePathCases, PicksTheFirstFreeName) {
  const auto& c = GetParam();
  for (const auto& name : c.on_disk) {
    touch(name);
  }
  std::set<fs::path> reserved;
  for (const auto& name : c.reserved) {
    reserved.insert(dir / name);
  }
  // The predicate is given full paths, which is why the reserved names were joined to dir above.
  // With "a.zip" and "a (3).zip" on disk and "a (2).zip" reserved, the first free name is "a
  // (4).zip".
  const auto result =
      unique_target_path(dir, c.raw, [&](const fs::path& p) { return reserved.contains(p); });
  EXPECT_EQ(result, dir / c.expected);
}

// The last case needs a file system that tells letter case apart: "A.zip" counts as free although
// "a.zip" exists.
const TakenCase taken_cases[] = {
    {"free", "a.zip", {}, {}, "a.zip"},
    {"sanitised_before_checking", "../x/a?.zip", {}, {}, "a_.zip"},
    {"on_disk", "a.zip", {"a.zip"}, {}, "a (2).zip"},
    {"reserved_only", "a.zip", {}, {"a.zip"}, "a (2).zip"},
    {"disk_and_reserved_mixed", "a.zip", {"a.zip", "a (3).zip"}, {"a (2).zip"}, "a (4).zip"},
    {"no_extension", "README", {"README"}, {}, "README (2)"},
    {"last_dot_splits", "a.tar.gz", {"a.tar.gz"}, {}, "a.tar (2).gz"},
    {"letter_case_differs", "A.zip", {"a.zip"}, {"a.ZIP"}, "A.zip"},
};

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UniquePathCases, ::testing::ValuesIn(taken_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(UniquePath, SymlinkCountsAsTakenEvenWhenDangling) {
  // The link's target does not exist, so a check that follows links would call the name free.
  fs::create_symlink(dir / "nowhere", dir / "a.zip");
  EXPECT_EQ(unique_target_path(dir, "a.zip", {}), dir / "a (2).zip");
}

TEST_F(UniquePath, ExistingFolderCountsAsTaken) {
  fs::create_directory(dir / "a.zip");
  EXPECT_EQ(unique_target_path(dir, "a.zip", {}), dir / "a (2).zip");
}

TEST_F(UniquePath, MissingFolderMakesTheFirstUnreservedNameFree) {
  const auto missing = dir / "not" / "there";
  // The empty predicate reserves nothing. Picking a path must not create the folder either.
  EXPECT_EQ(unique_target_path(missing, "a.zip", {}), missing / "a.zip");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(UniquePath, NumbersRunUpTo9999ThenAUuidIsUsed) {
  // a.zip and a (2).zip lie on disk, the rest up to (9998) are reserved by other downloads.
  touch("a.zip");
  touch("a (2).zip");
  int asked = 0;
  // Gives a predicate that reserves numbers 3 to last. Copies of it share one set and one counter,
  // so asked stays right however often the predicate is copied.
  const auto up_to = [&](int last) {
    auto taken = std::make_shared<std::set<fs::path>>();
    for (int n = 3; n <= last; ++n) taken->insert(dir / ("a (" + std::to_string(n) + ").zip"));
    return [&asked, taken](const fs::path& p) {
      ++asked;
      return taken->count(p) != 0;
    };
  };
  EXPECT_EQ(unique_target_path(dir, "a.zip", up_to(9998)), dir / "a (9999).zip");

  asked = 0;
  const auto result = unique_target_path(dir, "a.zip", up_to(9999));
  const std::regex uuid_name(
      "a-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.zip");
  EXPECT_EQ(result.parent_path(), dir);
  EXPECT_TRUE(std::regex_match(result.filename().string(), uuid_name)) << result;
  // The UUID name is taken without asking again.
  EXPECT_EQ(asked, 9997);
}

// A name at the limit that is taken: its numbered variant fits the same limit, keeps a short
// extension whole and is left as it is by a second cleaning (which would otherwise cut it back
// to the taken name).
TEST_F(UniquePath, NumberedNamesOfALongNameFitTheNameLimit) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char* label;
    std::string name;     // already clean, at most 180 bytes
    std::string suffix;   // what the numbered name ends with
  };
  // In the .iso case " (2).iso" takes 8 of the 180 bytes and leaves 172. One "c" and two-byte
  // characters end at 171 or 173, so the cut steps back to 171. In the .bin case byte 172 is the
  // blank, which has to go as well. The 20-byte ending of the last case is too long for an
  // extension, so the number goes at the very end.
  const std::vector<Case> cases{
      {"short_extension_kept", std::string(176, 'a') + ".mkv", " (2).mkv"},
      {"no_extension", std::string(180, 'b'), " (2)"},
      {"cut_never_inside_a_character", "c" + [&] { std::string s; for (int i = 0; i < 87; ++i) s += e_acute; return s; }() + ".iso", " (2).iso"},
      {"cut_leaves_no_blank_before_the_number", std::string(171, 'd') + " x" + ".bin", " (2).bin"},
      {"long_extension_is_no_extension", std::string(160, 'f') + "." + std::string(19, 'g'), " (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LE(c.name.size(), 180u);
    // If cleaning changed the name, the file made below would not be the one that blocks the first
    // candidate.
    ASSERT_EQ(sanitize_file_name(c.name), c.name);
    touch(c.name);
    const auto numbered = unique_target_path(dir, c.name, {}).filename().string();
    EXPECT_LE(numbered.size(), 180u) << numbered;
    EXPECT_TRUE(numbered.ends_with(c.suffix)) << numbered;
    EXPECT_NE(numbered.substr(0, numbered.size() - c.suffix.size()).back(), ' ') << numbered;
    EXPECT_EQ(sanitize_file_name(numbered), numbered);
    EXPECT_NE(numbered, c.name);
    // Valid UTF-8 all through: the cut stepped back to a character's start.
    for (std::size_t i = 0; i + 1 < numbered.size(); ++i)
      if (static_cast<unsigned char>(numbered[i]) == 0xC3) {
        // Every byte after the first of a UTF-8 character has the form 10xxxxxx, so masking with
        // 0xC0 must give 0x80.
        EXPECT_EQ(static_cast<unsigned char>(numbered[i + 1]) & 0xC0, 0x80);
      }
  }
  // The name given by the random fallback fits as well.
  const std::string name = std::string(176, 'h') + ".zip";
  touch(name);
  // An empty folder makes numbered_variant return a bare name, which touch puts into dir. With
  // every number used up only the UUID form is left; "-", 36 characters and ".zip" take 41 bytes,
  // leaving at most 139 for the h's.
  for (int n = 2; n <= max_numbered_variant; ++n) touch(numbered_variant({}, name, n).string());
  const auto last = unique_target_path(dir, name, {}).filename().string();
  EXPECT_LE(last.size(), 180u) << last;
  EXPECT_TRUE(last.ends_with(".zip")) << last;
}

struct PredicateCase {
  const char* label;
  std::string candidate;
  bool reserved;
};

void PrintTo(const PredicateCase& c, std::ostream* os) { *os << c.label; }

class ReservedByOthers : public ::testing::TestWithParam<PredicateCase> {};

TEST_P(ReservedByOthers, ComparesWholeComponents) {
  // The own target is in the list as well and must still come out free, or a file would be blocked
  // by its own entry.
  const auto predicate =
      reserved_by_others({"/d/a.zip", "/d/own.zip", "/d/sub/b.zip"}, "/d/own.zip");
  EXPECT_EQ(predicate(GetParam().candidate), GetParam().reserved);
}

// Paths compare by component, so "/d//sub/b.zip" equals the listed "/d/sub/b.zip", while "A.zip"
// and "a.zip" differ.
const PredicateCase predicate_cases[] = {
    {"listed", "/d/a.zip", true},
    {"own_target_is_free", "/d/own.zip", false},
    {"unlisted", "/d/c.zip", false},
    {"letter_case_matters", "/d/A.zip", false},
    {"doubled_separator_is_same_path", "/d//sub/b.zip", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReservedByOthers, ::testing::ValuesIn(predicate_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ReservedByOthersEmpty, EmptyListReservesNothing) {
  EXPECT_FALSE(reserved_by_others({}, "/d/own.zip")("/d/a.zip"));
}

}  // namespace
}  // namespace velloran
