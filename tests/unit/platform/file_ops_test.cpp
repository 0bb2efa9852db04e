#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include "unit/store/temp_dir.h"

namespace velloran::platform {
namespace {

TEST(FileOps, ReadTellsAbsentFromUnreadable) {
  test::TempDir tmp;
  auto& ops = system_file_ops();
  test::write_file(tmp / "f", std::string(3 << 20, 'z'));
  const auto ok = ops.read_file(tmp / "f");
  EXPECT_EQ(ok.state, ReadOutcome::State::Ok);
  EXPECT_EQ(ok.content.size(), 3u << 20);
  EXPECT_EQ(ops.read_file(tmp / "missing").state, ReadOutcome::State::Absent);
  EXPECT_EQ(ops.read_file(tmp / "f" / "below-a-file").state, ReadOutcome::State::Absent);
  const auto dir = ops.read_file(tmp.path());
  EXPECT_EQ(dir.state, ReadOutcome::State::Failed);
  EXPECT_EQ(dir.error, std::errc::is_a_directory);
}

TEST(FileOps, CopyReplacesTheDestinationOwnerOnly) {
  test::TempDir tmp;
  auto& ops = system_file_ops();
  test::write_file(tmp / "from", "new content");
  test::write_file(tmp / "to", "an older and longer content");
  std::filesystem::permissions(tmp / "to", std::filesystem::perms::all);
  ASSERT_FALSE(ops.copy(tmp / "from", tmp / "to"));
  EXPECT_EQ(test::read_file(tmp / "to"), "new content");
  EXPECT_EQ(test::mode_of(tmp / "to"), 0600u);
  EXPECT_TRUE(ops.copy(tmp / "missing", tmp / "to2"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "to2"));
}

TEST(FileOps, CreateDirectoriesRefusesAFileInTheWay) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  EXPECT_EQ(system_file_ops().create_directories(tmp / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_FALSE(system_file_ops().create_directories(tmp / "a" / "b"));
  EXPECT_FALSE(system_file_ops().create_directories(tmp / "a" / "b"));
}

}  // namespace
}  // namespace velloran::platform
