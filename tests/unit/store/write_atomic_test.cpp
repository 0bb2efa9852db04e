#include "store/write_atomic.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ostream>

#include <numeric>

#include "faulty_ops.h"
#include "temp_dir.h"

namespace velloran {
namespace {

using test::FaultyOps;
using test::read_file;
using test::TempDir;
using test::write_file;
using Step = FaultyOps::Step;

TEST(SideFilePath, ReplacesTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/downloads.json", "/d/downloads.bak"}, {"/d/a.b.json", "/d/a.b.bak"}, {"/d/README", "/d/README.bak"},
      {"/d/.hidden", "/d/.hidden.bak"},          {"rel/x.json", "rel/x.bak"},   {"/d.x/chrome.json", "/d.x/chrome.bak"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(side_file_path(in, "bak").string(), out) << in;
  EXPECT_EQ(side_file_path("/d/downloads.json", "corrupt-1700000000123").string(), "/d/downloads.corrupt-1700000000123");
}

TEST(WriteAtomic, FirstSaveMakesNoBackupAndCreatesMissingFolders) {
  TempDir tmp;
  const auto target = tmp.path() / "a" / "b" / "downloads.json";
  FaultyOps ops;
  const auto r = write_atomic(target, "[1]", ops);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(read_file(target), "[1]");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a" / "b" / "downloads.bak"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a" / "b" / "downloads.tmp"));
  EXPECT_EQ(test::mode_of(target), 0600u);
  EXPECT_EQ(test::mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(test::mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_TRUE(ops.sleeps_ms.empty());
}

TEST(WriteAtomic, ReplacesTargetAndKeepsThePreviousContentAsBackup) {
  TempDir tmp;
  const auto target = tmp / "a.b.json";
  write_file(target, "old");
  write_file(tmp / "a.b.tmp", "leftover from a failed save, longer than the new content");
  std::filesystem::permissions(tmp / "a.b.tmp", std::filesystem::perms::all);
  ASSERT_TRUE(write_atomic(target, "new").ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(tmp / "a.b.bak"), "old");
  EXPECT_EQ(test::mode_of(target), 0600u);
  ASSERT_TRUE(write_atomic(target, "").ok());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(read_file(tmp / "a.b.bak"), "new");
}

TEST(WriteAtomic, TheBackupIsThePreviousFileItselfUnderItsNewName) {
  TempDir tmp;
  const auto target = tmp / "f.json";
  write_file(target, "old");
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto old_inode = inode(target);
  // A side file that a save cut short left behind does not stand in the way.
  write_file(tmp / "f.bak-new", "left by a save cut short");
  ASSERT_TRUE(write_atomic(target, "new").ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(tmp / "f.bak"), "old");
  EXPECT_EQ(inode(tmp / "f.bak"), old_inode) << "no byte of the old file is written again";
  EXPECT_NE(inode(target), old_inode);
  EXPECT_EQ(std::filesystem::hard_link_count(target), 1u);
  EXPECT_EQ(std::filesystem::hard_link_count(tmp / "f.bak"), 1u);
  EXPECT_EQ(test::mode_of(tmp / "f.bak"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "f.bak-new"));
  ASSERT_TRUE(write_atomic(target, "newer").ok());
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(read_file(tmp / "f.bak"), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp / "f.bak-new")) << "the backup replaced is deleted";
}

// A save whose rename fails leaves its backup as a second name of the list itself; the next
// save's swap of backups must not cut the list's bytes as it frees the backup it replaces.
TEST(WriteAtomic, SavesWhoseRenameFailsNeverCutTheList) {
  TempDir tmp;
  const auto target = tmp / "f.json";
  const std::string list((std::size_t{6} << 20) + 777, 'l');
  write_file(target, list);
  write_file(tmp / "f.bak", "older");
  FaultyOps ops;
  ops.fail = FaultyOps::Step::Rename;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(write_atomic(target, "new", ops).ok());
    EXPECT_EQ(read_file(target), list);
  }
  EXPECT_EQ(read_file(tmp / "f.bak"), list);
  ops.fail = FaultyOps::Step::None;
  ASSERT_TRUE(write_atomic(target, "new", ops).ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(tmp / "f.bak"), list);
}

// Without links the backup is a copy; without a swap of two names the replaced backup is
// renamed over instead of swapped out and deleted. Either way it ends as the file before.
TEST(WriteAtomic, WithoutLinksOrASwapTheBackupIsStillThePreviousFile) {
  const struct {
    bool link_fails;
    bool exchange_fails;
    bool older_backup;  // a backup there to replace
  } cases[] = {{true, false, true}, {false, true, true}, {true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.link_fails << c.exchange_fails << c.older_backup);
    TempDir tmp;
    write_file(tmp / "f.json", "old");
    if (c.older_backup) write_file(tmp / "f.bak", std::string(std::size_t{5} << 20, 'o'));
    FaultyOps ops;
    ops.link_fails = c.link_fails;
    ops.exchange_fails = c.exchange_fails;
    ASSERT_TRUE(write_atomic(tmp / "f.json", "new", ops).ok());
    EXPECT_EQ(read_file(tmp / "f.json"), "new");
    EXPECT_EQ(read_file(tmp / "f.bak"), "old");
    EXPECT_FALSE(std::filesystem::exists(tmp / "f.bak-new"));
  }
}

TEST(WriteAtomic, WriteContinuesAfterInterruptionsAndShortWrites) {
  // A short file, and a long one that goes to the device a part at a time as it is written.
  for (const std::size_t size : {std::size_t{100000}, (std::size_t{3} << 20) + 12345}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    FaultyOps ops;
    ops.interrupted_writes = 3;
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; i += 4093) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write_atomic(tmp / "f.json", content, ops).ok());
    EXPECT_TRUE(read_file(tmp / "f.json") == content);
    // Each part is handed on right after the one before it, and waited for before the next but
    // one: the file's start, a part at a time, the rest left to the flush.
    std::uint64_t handed = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> started;
    for (const auto& w : ops.write_backs) {
      if (w.wait) {
        ASSERT_GE(started.size(), 2u);
        EXPECT_EQ(std::make_pair(w.offset, w.size), started[started.size() - 2]);
        continue;
      }
      EXPECT_EQ(w.offset, handed);
      EXPECT_EQ(w.size, kWriteBackPart);
      started.emplace_back(w.offset, w.size);
      handed += w.size;
    }
    EXPECT_EQ(started.size(), size / kWriteBackPart);
  }
}

// The wait for a part can be the only place a write error shows: the flush that follows would
// not report it again, so the write fails there.
TEST(WriteAtomic, AWriteErrorFoundWhileAPartIsWrittenBackFailsTheWrite) {
  TempDir tmp;
  write_file(tmp / "downloads.json", "old");
  FaultyOps ops;
  ops.fail = Step::WriteBack;
  const auto r = write_atomic(tmp / "downloads.json", std::string(std::size_t{3} << 20, 'n'), ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code, std::errc::io_error);
  EXPECT_EQ(r.message.rfind("flushing downloads.tmp: ", 0), 0u) << r.message;
  EXPECT_EQ(read_file(tmp / "downloads.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(tmp / "downloads.tmp"));
}

TEST(WriteAtomic, RenameRetriedWithGrowingPauses) {
  TempDir tmp;
  write_file(tmp / "f.json", "old");
  FaultyOps ops;
  ops.rename_failures = 2;
  ASSERT_TRUE(write_atomic(tmp / "f.json", "new", ops).ok());
  EXPECT_EQ(ops.sleeps_ms, (std::vector<int>{25, 50}));
  EXPECT_EQ(read_file(tmp / "f.json"), "new");
}

TEST(WriteAtomic, RenameFailingEightTimesReturnsItsErrorAfter900Ms) {
  TempDir tmp;
  write_file(tmp / "f.json", "old");
  FaultyOps ops;
  ops.fail = Step::Rename;
  const auto r = write_atomic(tmp / "f.json", "new", ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code, std::errc::device_or_resource_busy);
  EXPECT_EQ(ops.sleeps_ms, (std::vector<int>{25, 50, 75, 100, 125, 150, 175, 200}));
  EXPECT_EQ(std::accumulate(ops.sleeps_ms.begin(), ops.sleeps_ms.end(), 0), 900);
  EXPECT_EQ(read_file(tmp / "f.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(tmp / "f.tmp")) << "a failed write takes its temporary file away";
  EXPECT_EQ(read_file(tmp / "f.bak"), "old");
}

TEST(WriteAtomic, FailedBackupCopyDoesNotStopTheWrite) {
  TempDir tmp;
  write_file(tmp / "f.json", "old");
  write_file(tmp / "f.bak", "older");
  FaultyOps ops;
  ops.link_fails = true;
  ops.fail = Step::Copy;
  ASSERT_TRUE(write_atomic(tmp / "f.json", "new", ops).ok());
  EXPECT_EQ(read_file(tmp / "f.json"), "new");
  EXPECT_EQ(read_file(tmp / "f.bak"), "older");
}

TEST(WriteAtomic, BackupCopyCutShortKeepsThePreviousBackupWhole) {
  TempDir tmp;
  const std::string older(4096, 'o');
  write_file(tmp / "f.json", std::string(8192, 'x'));
  write_file(tmp / "f.bak", older);
  FaultyOps ops;
  ops.link_fails = true;
  ops.fail = Step::CopyCut;
  ASSERT_TRUE(write_atomic(tmp / "f.json", "new", ops).ok());
  EXPECT_EQ(read_file(tmp / "f.json"), "new");
  EXPECT_EQ(read_file(tmp / "f.bak"), older);
  EXPECT_FALSE(std::filesystem::exists(tmp / "f.bak-new"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "f.tmp"));
}

// A save interrupted at any step leaves the previous file complete.
struct StepCase {
  const char* name;
  Step step;
  std::errc code;
  const char* message;       // start of the error text
  const char* target_after;  // content of the target afterwards
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class InterruptedWrite : public ::testing::TestWithParam<StepCase> {};

TEST_P(InterruptedWrite, TargetKeepsACompleteContent) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string old_content = "[\"the old, complete list\"]";
  const std::string new_content = "[\"the new list, long enough to be written in parts\"]";
  write_file(tmp / "downloads.json", old_content);
  write_file(tmp / "downloads.bak", "backup");
  FaultyOps ops;
  ops.fail = c.step;
  const auto r = write_atomic(tmp / "downloads.json", new_content, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
  const std::string after = read_file(tmp / "downloads.json");
  EXPECT_EQ(after, std::string(c.target_after) == "old" ? old_content : new_content);
  // The backup is refreshed only once the new content is safely on the device.
  const bool backed_up = c.step == Step::Rename || c.step == Step::SyncDir;
  EXPECT_EQ(read_file(tmp / "downloads.bak"), backed_up ? old_content : "backup");
  // Nothing of the failed write is left to fill the disk.
  EXPECT_FALSE(std::filesystem::exists(tmp / "downloads.tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InterruptedWrite,
    ::testing::Values(StepCase{"folders", Step::CreateDirectories, std::errc::permission_denied,
                               "creating the folder of downloads.json: ", "old"},
                      StepCase{"open_temporary", Step::Open, std::errc::permission_denied, "creating downloads.tmp: ",
                               "old"},
                      StepCase{"write_error", Step::Write, std::errc::no_space_on_device, "writing downloads.tmp: ",
                               "old"},
                      StepCase{"write_accepts_nothing", Step::WriteAcceptsNothing, std::errc::io_error,
                               "writing downloads.tmp: the write accepted no bytes", "old"},
                      StepCase{"flush", Step::Sync, std::errc::io_error, "flushing downloads.tmp: ", "old"},
                      StepCase{"close", Step::Close, std::errc::io_error, "closing downloads.tmp: ", "old"},
                      StepCase{"rename", Step::Rename, std::errc::device_or_resource_busy,
                               "replacing downloads.json: ", "old"},
                      StepCase{"folder_sync_after_rename", Step::SyncDir, std::errc::io_error,
                               "syncing the folder of downloads.json: ", "new"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velloran
