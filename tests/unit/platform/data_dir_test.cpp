/*
 * Checks how the data folder is chosen and how it is made. The choice is tested on plain inputs,
 * without touching the environment: the XDG folder comes first, then the home folder, then the
 * password database's. Empty and relative values are passed over, and with nothing left there is
 * no result. The last test sets the real variable and looks at the folders on disk.
 */
#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>

#include "unit/store/temp_dir.h"

namespace velloran::platform {
namespace {

struct Case {
  const char* name;
  DataDirInputs inputs;
  std::optional<std::string> expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DataDirChoice : public ::testing::TestWithParam<Case> {};

TEST_P(DataDirChoice, FollowsTheBaseDirectoryRules) {
  const auto got = resolve_data_dir(GetParam().inputs);
  if (GetParam().expected) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->string(), *GetParam().expected);
  } else {
    EXPECT_FALSE(got) << got->string();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DataDirChoice,
    ::testing::Values(Case{"xdg_first", {"/x/data", "/home/u", "/home/p"}, "/x/data/Velloran"},
                      Case{"empty_xdg_uses_home", {"", "/home/u", "/home/p"}, "/home/u/.local/share/Velloran"},
                      Case{"relative_xdg_ignored", {"rel/data", "/home/u", std::nullopt}, "/home/u/.local/share/Velloran"},
                      Case{"no_home_uses_password_database", {std::nullopt, std::nullopt, "/home/p"},
                           "/home/p/.local/share/Velloran"},
                      Case{"relative_home_ignored", {std::nullopt, "home", "/home/p"}, "/home/p/.local/share/Velloran"},
                      Case{"nothing_usable", {std::nullopt, "", std::nullopt}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataDir, CreatedOwnerOnlyUnderXdgDataHome) {
  test::TempDir tmp;
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (tmp.path() / "share").c_str(), 1);
  std::string error;
  const auto dir = ensure_data_dir(error);
  // Restored before the first ASSERT, which returns on failure and would leave later tests in this
  // process with a path into the deleted temporary folder.
  if (old) {
    ::setenv("XDG_DATA_HOME", old->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(dir) << error;
  EXPECT_EQ(*dir, tmp.path() / "share" / "Velloran");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(test::mode_of(*dir), 0700u);
  // The parent did not exist either, and must be made just as private.
  EXPECT_EQ(test::mode_of(tmp.path() / "share"), 0700u);
}

}  // namespace
}  // namespace velloran::platform
