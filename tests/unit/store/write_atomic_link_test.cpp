// Writing a file whose name is a symbolic link (a list kept in a synced folder): the write goes
// where the link points and the link stays, or it fails with a reason and nothing is written.
#include "store/write_atomic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "faulty_ops.h"
#include "temp_dir.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using test::FaultyOps;
using test::read_file;
using test::TempDir;
using test::write_file;
using Step = FaultyOps::Step;

// The data folder holds the link "downloads.json"; the file it stands for lies in "sync".
struct LinkedList {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path sync = tmp / "sync";
  fs::path named = data / "downloads.json";
  fs::path real = sync / "list.json";

  LinkedList() {
    fs::create_directories(data);
    fs::create_directories(sync);
  }
};

struct LinkShape {
  const char* name;
  // Makes `named` a link that ends at `real` (which may not exist yet).
  std::function<void(const LinkedList&)> make;
};

void PrintTo(const LinkShape& c, std::ostream* os) { *os << c.name; }

class LinkShapes : public ::testing::TestWithParam<LinkShape> {};

// Two saves, as the first and the second save of a run: the linked file gets each new content
// (mode 0600, whatever it had), the link keeps pointing where it did, the backup beside the
// link holds the content before, and no temporary file is left anywhere.
TEST_P(LinkShapes, WritesTheLinkedFileAndKeepsTheLink) {
  LinkedList l;
  write_file(l.real, "old");
  fs::permissions(l.real, fs::perms(0644));
  GetParam().make(l);
  const auto link_text = fs::read_symlink(l.named);
  ASSERT_EQ(read_file(l.named), "old");

  for (const std::string content : {"first", "second"}) {
    SCOPED_TRACE(content);
    const auto before = read_file(l.real);
    FaultyOps ops;
    const auto r = write_atomic(l.named, content, ops);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(fs::is_symlink(l.named));
    EXPECT_EQ(fs::read_symlink(l.named), link_text);
    EXPECT_EQ(read_file(l.real), content);
    EXPECT_EQ(test::mode_of(l.real), 0600u);
    EXPECT_EQ(read_file(l.data / "downloads.bak"), before);
    EXPECT_EQ(test::mode_of(l.data / "downloads.bak"), 0600u);
    // The rename happened in the linked file's folder, so that is the folder made durable.
    ASSERT_EQ(ops.synced_dirs.size(), 1u);
    EXPECT_TRUE(fs::equivalent(ops.synced_dirs[0], l.sync)) << ops.synced_dirs[0];
    EXPECT_FALSE(fs::exists(l.sync / "list.tmp"));
    EXPECT_FALSE(fs::exists(l.data / "downloads.tmp"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LinkShapes,
    ::testing::Values(
        LinkShape{"absolute", [](const LinkedList& l) { fs::create_symlink(l.real, l.named); }},
        LinkShape{"relative", [](const LinkedList& l) { fs::create_symlink("../sync/list.json", l.named); }},
        // data/downloads.json -> data/via.json -> (relative) ../sync/list.json
        LinkShape{"chain",
                  [](const LinkedList& l) {
                    fs::create_symlink("../sync/list.json", l.data / "via.json");
                    fs::create_symlink(l.data / "via.json", l.named);
                  }},
        // The link's target names a folder through a link of its own.
        LinkShape{"through a linked folder",
                  [](const LinkedList& l) {
                    fs::create_directory_symlink(l.sync, l.tmp / "synced");
                    fs::create_symlink("../synced/list.json", l.named);
                  }}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

// A link whose file is not there yet, in a folder that is: the first save creates the file
// there, owner-only, and the link now finds it.
TEST(WriteThroughLink, DanglingLinkIntoAnExistingFolderGetsItsFile) {
  LinkedList l;
  fs::create_symlink(l.real, l.named);
  const auto r = write_atomic(l.named, "[]");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(fs::is_symlink(l.named));
  EXPECT_EQ(read_file(l.real), "[]");
  EXPECT_EQ(test::mode_of(l.real), 0600u);
  EXPECT_FALSE(fs::exists(l.data / "downloads.bak"));
}

// Links that cannot be written through: the call says why, nothing is created (no folder on
// the far side of a link, no plain file over the link), and the link is as it was.
TEST(WriteThroughLink, LinksThatCannotBeFollowedFailWithTheirReason) {
  const struct {
    const char* name;
    std::function<void(const LinkedList&)> make;
    std::errc code;
    const char* message;
  } cases[] = {
      {"dangling into a missing folder",
       [](const LinkedList& l) { fs::create_symlink(l.tmp / "unmounted" / "list.json", l.named); },
       std::errc::no_such_file_or_directory, "the link downloads.json points to "},
      {"loop",
       [](const LinkedList& l) {
         fs::create_symlink(l.data / "other.json", l.named);
         fs::create_symlink(l.named, l.data / "other.json");
       },
       std::errc::too_many_symbolic_link_levels, "following the link downloads.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedList l;
    c.make(l);
    const auto link_text = fs::read_symlink(l.named);
    const auto r = write_atomic(l.named, "[]");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    ASSERT_TRUE(fs::is_symlink(l.named));
    EXPECT_EQ(fs::read_symlink(l.named), link_text);
    EXPECT_FALSE(fs::exists(l.tmp / "unmounted"));
    EXPECT_FALSE(fs::exists(l.data / "downloads.tmp"));
    EXPECT_FALSE(fs::exists(l.data / "downloads.bak"));
  }
}

// A save through a link that fails at any step leaves the linked file complete and the link in
// place; the temporary file it leaves is beside the linked file, where the next save reuses it.
TEST(WriteThroughLink, FailureAtAnyStepKeepsTheLinkAndTheLinkedFile) {
  const struct {
    Step step;
    const char* message;  // start of the error text
    const char* after;    // the linked file's content afterwards
  } cases[] = {
      {Step::Open, "creating list.tmp: ", "old"},
      {Step::Write, "writing list.tmp: ", "old"},
      {Step::Sync, "flushing list.tmp: ", "old"},
      {Step::Close, "closing list.tmp: ", "old"},
      {Step::Rename, "replacing list.json: ", "old"},
      {Step::SyncDir, "syncing the folder of list.json: ", "new"},
  };
  // Long enough to be written in parts, so that a later part can fail.
  const std::string new_content = "[\"the new list, written through the link\"]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LinkedList l;
    write_file(l.real, "old");
    fs::create_symlink(l.real, l.named);
    FaultyOps ops;
    ops.fail = c.step;
    const auto r = write_atomic(l.named, new_content, ops);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    ASSERT_TRUE(fs::is_symlink(l.named));
    EXPECT_EQ(fs::read_symlink(l.named), l.real);
    EXPECT_EQ(read_file(l.real), std::string(c.after) == "old" ? "old" : new_content);
    EXPECT_FALSE(fs::exists(l.data / "downloads.tmp"));
  }
}

}  // namespace
}  // namespace velloran
