/*
 * Runs the real file operations against a temporary folder: reading, copying, removing, exchanging
 * and creating directories. Apart from reading, they report through an error code, so EXPECT_FALSE
 * on a call means it succeeded. Reading returns a state instead, because callers must be able to
 * tell a file that is not there from one that cannot be read. Several tests also check what a
 * failed call leaves behind.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // A path that leads through a regular file counts as absent too, although the system reports it
  // with a different error than a missing name.
  EXPECT_EQ(ops.read_file(tmp / "f" / "below-a-file").state, ReadOutcome::State::Absent);
  const auto dir = ops.read_file(tmp.path());
  // The directory exists, so this is a failure with a reason and not an absence.
  EXPECT_EQ(dir.state, ReadOutcome::State::Failed);
  EXPECT_EQ(dir.error, std::errc::is_a_directory);
}

// Only regular files are read, and only up to the limit: a pipe would block the open, a
// device would never end.
TEST(FileOps, ReadRefusesWhatIsNotARegularFileOrTooLarge) {
  test::TempDir tmp;
  auto& ops = system_file_ops();
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // Links are followed and their target is judged: this one and "to-pipe" are refused, while
  // "to-ten" reads like the file itself.
  std::filesystem::create_symlink("/dev/zero", tmp / "zero");
  std::filesystem::create_symlink(tmp / "pipe", tmp / "to-pipe");
  test::write_file(tmp / "ten", std::string(10, 'x'));
  std::filesystem::create_symlink(tmp / "ten", tmp / "to-ten");
  struct Case {
    const char* name;
    std::uint64_t max_size;
    ReadOutcome::State state;
    std::error_code error;
  };
  // The limit is inclusive: ten bytes pass with a maximum of 10 and fail with 9.
  const std::vector<Case> cases = {
      {"pipe", kMaxWholeFileRead, ReadOutcome::State::Failed, make_error_code(ReadRefusal::NotRegularFile)},
      {"to-pipe", kMaxWholeFileRead, ReadOutcome::State::Failed, make_error_code(ReadRefusal::NotRegularFile)},
      {"zero", kMaxWholeFileRead, ReadOutcome::State::Failed, make_error_code(ReadRefusal::NotRegularFile)},
      {"ten", 10, ReadOutcome::State::Ok, {}},
      {"to-ten", 10, ReadOutcome::State::Ok, {}},
      {"ten", 9, ReadOutcome::State::Failed, std::make_error_code(std::errc::file_too_large)},
  };
  for (const auto& c : cases) {
    const auto read = ops.read_file(tmp / c.name, c.max_size);
    EXPECT_EQ(read.state, c.state) << c.name << " " << c.max_size;
    EXPECT_EQ(read.error, c.error) << c.name << " " << c.max_size << ": " << read.error.message();
    // A refused read hands out no partial content.
    EXPECT_EQ(read.content, c.state == ReadOutcome::State::Ok ? std::string(10, 'x') : "") << c.name;
  }
  EXPECT_EQ(make_error_code(ReadRefusal::NotRegularFile).message(), "not a regular file");
  EXPECT_EQ(kMaxWholeFileRead, 512u << 20);
}

TEST(FileOps, CopyReplacesTheDestinationOwnerOnly) {
  test::TempDir tmp;
  auto& ops = system_file_ops();
  test::write_file(tmp / "from", "new content");
  // Longer than the new content, so a copy that did not truncate would leave the old tail behind
  // it.
  test::write_file(tmp / "to", "an older and longer content");
  std::filesystem::permissions(tmp / "to", std::filesystem::perms::all);
  ASSERT_FALSE(ops.copy(tmp / "from", tmp / "to"));
  EXPECT_EQ(test::read_file(tmp / "to"), "new content");
  // The old file was open to everyone; its mode must not survive the copy.
  EXPECT_EQ(test::mode_of(tmp / "to"), 0600u);
  EXPECT_TRUE(ops.copy(tmp / "missing", tmp / "to2"));
  // A failed copy must not leave an empty destination.
  EXPECT_FALSE(std::filesystem::exists(tmp / "to2"));
}

TEST(FileOps, RemoveGraduallyDeletesAFileOrALinkWithoutFollowingIt) {
  test::TempDir tmp;
  auto& ops = system_file_ops();
  // Not a whole number of steps long.
  test::write_file(tmp / "long", std::string((std::size_t{5} << 20) + 1234, 'x'));
  test::write_file(tmp / "short", "x");
  test::write_file(tmp / "kept", "the file a link names");
  std::filesystem::create_symlink(tmp / "kept", tmp / "link");
  // Removing a name that does not exist counts as success.
  for (const char* name : {"long", "short", "link", "missing"}) {
    EXPECT_FALSE(ops.remove_gradually(tmp / name)) << name;
    // symlink_status looks at the link itself. A plain exists would follow it and overlook a link
    // left dangling.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / name))) << name;
  }
  EXPECT_EQ(test::read_file(tmp / "kept"), "the file a link names");
  // A file with a second name keeps every byte under it.
  const std::string whole((std::size_t{5} << 20) + 1234, 'y');
  test::write_file(tmp / "named twice", whole);
  // Both names share the same data, so shortening the file step by step would also cut what the
  // other name reads.
  std::filesystem::create_hard_link(tmp / "named twice", tmp / "other name");
  EXPECT_FALSE(ops.remove_gradually(tmp / "named twice"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "named twice"));
  EXPECT_EQ(test::read_file(tmp / "other name"), whole);
}

TEST(FileOps, ExchangeSwapsTwoNames) {
  test::TempDir tmp;
  auto& ops = system_file_ops();
  test::write_file(tmp / "a", "first");
  test::write_file(tmp / "b", "second");
  ASSERT_FALSE(ops.exchange(tmp / "a", tmp / "b"));
  EXPECT_EQ(test::read_file(tmp / "a"), "second");
  EXPECT_EQ(test::read_file(tmp / "b"), "first");
  // Both names must exist; otherwise the call fails and the one that does keeps its content.
  EXPECT_TRUE(ops.exchange(tmp / "a", tmp / "missing"));
  EXPECT_EQ(test::read_file(tmp / "a"), "second");
}

TEST(FileOps, CreateDirectoriesRefusesAFileInTheWay) {
  test::TempDir tmp;
  test::write_file(tmp / "file", "x");
  EXPECT_EQ(system_file_ops().create_directories(tmp / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_FALSE(system_file_ops().create_directories(tmp / "a" / "b"));
  // The second call finds the directories in place and still reports no error.
  EXPECT_FALSE(system_file_ops().create_directories(tmp / "a" / "b"));
}

}  // namespace
}  // namespace velloran::platform
