/*
 * Sends bytes through real files along the path a download's bytes take: a BlockWriter gathers
 * them into blocks, the DiskWriter it was given writes those, and a callback reports each finished
 * write. Writing is apart from the append call, so a test has to drain a writer before it judges
 * its error, its reports or the file. The fixture gives each test its own directory, runtime and
 * DiskWriter, and several BlockWriters can share that one DiskWriter.
 */
#include "http/disk_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/scratch_dir.h"

using namespace std::chrono_literals;
using namespace velloran;
using velloran::testing::read_file;
using velloran::testing::ScratchDir;

namespace {

// Collects the reports of one writer. The mutex is needed because a report may arrive while the
// test's own thread is looking; after a drain the tests read the list without it.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::size_t>> writes;
  void add(std::uint64_t at, std::size_t size) {
    std::lock_guard lock(mutex);
    writes.emplace_back(at, size);
  }
};

// The period of 61 does not divide 16384, so a chunk that lands one or more chunks away from its
// place shows up as different bytes instead of matching by chance.
std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 61));
  return s;
}

class DiskWriterTest : public ::testing::Test {
 protected:
  // Blocks the calling thread until the coroutine has finished; get() also rethrows an exception
  // that left it.
  void drain(BlockWriter& writer) {
    asio::co_spawn(runtime.new_strand(), writer.drain(), asio::use_future).get();
  }
  std::shared_ptr<PartFile> open(const std::string& path) {
    std::string error;
    auto file = PartFile::open(path, true, error);
    // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and so fit only
    // void functions.
    EXPECT_TRUE(file) << error;
    return file;
  }
  // Members are destroyed in reverse order: the fixture's hold on the disk goes first, then the
  // runtime, and the directory last, after its users.
  ScratchDir dir;
  Runtime runtime{1, 1};
  std::shared_ptr<DiskWriter> disk = std::make_shared<DiskWriter>();
};

// Pieces at their offsets, in the order a connection (or a retry from an earlier place) hands
// them over; every byte lands where it belongs and is reported written once.
TEST_F(DiskWriterTest, PiecesLandAtTheirOffsets) {
  constexpr auto block = DiskWriter::block_size;
  struct Piece {
    std::uint64_t at;
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"small contiguous pieces", {{0, 16384}, {16384, 16384}, {32768, 100}}},
      {"one piece larger than two blocks", {{0, 2 * block + 12345}}},
      {"pieces crossing a block boundary", {{0, block - 10}, {block - 10, 20}, {block + 10, block}}},
      {"a gap starts a new block", {{0, 1000}, {5000, 1000}}},
      {"a later piece rewrites earlier bytes", {{0, 4000}, {1000, 500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share this path, and the third writes a shorter file than the second, so the
    // comparison below also relies on open starting from an empty file.
    const auto path = dir / "part";
    auto file = open(path.string());
    std::uint64_t length = 0;
    // The furthest end, not the sum, because pieces may overlap or leave a gap. Unwritten bytes
    // are expected as zeros: in the gap case those from 1000 to 4999.
    for (const auto& p : c.pieces) length = std::max<std::uint64_t>(length, p.at + p.size);
    std::string expected(length, '\0');
    Recorded recorded;
    {
      BlockWriter writer(disk, file, [&](std::uint64_t at, std::size_t size) { recorded.add(at, size); });
      // Each piece gets its own seed, so a rewrite is visible: bytes 1000 to 1499 must come from
      // the second piece.
      char seed = 'A';
      for (const auto& p : c.pieces) {
        const auto bytes = pattern(p.size, seed++);
        expected.replace(p.at, p.size, bytes);
        writer.append(p.at, bytes);
      }
      drain(writer);
      EXPECT_FALSE(writer.error());
    }
    EXPECT_EQ(read_file(path), expected);
    std::size_t reported = 0, appended = 0;
    for (const auto& [at, size] : recorded.writes) {
      EXPECT_LE(size, block);
      reported += size;
    }
    // Rewritten bytes count twice on both sides: 4000 + 500 gives 4500 reported for a file of 4000
    // bytes.
    for (const auto& p : c.pieces) appended += p.size;
    EXPECT_EQ(reported, appended);
  }
}

// Bytes are handed to the disk when a block is full or has waited long enough, not before, so a
// slow connection still shows progress.
TEST_F(DiskWriterTest, BlocksGoOutWhenFullOrOld) {
  auto file = open((dir / "part").string());
  Recorded recorded;
  BlockWriter writer(disk, file, [&](std::uint64_t at, std::size_t size) { recorded.add(at, size); });
  // Taken before the append, so at t0 the block cannot have any age yet.
  const auto t0 = std::chrono::steady_clock::now();
  writer.append(0, pattern(1000, 'a'));
  writer.submit_if_due(t0);
  // Time for a write submitted too early to reach the callback; without it the empty list would
  // prove little.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(recorded.mutex);
    EXPECT_TRUE(recorded.writes.empty());
  }
  // Moves the clock passed in instead of waiting, which makes the block at least max_age old.
  writer.submit_if_due(std::chrono::steady_clock::now() + BlockWriter::max_age);
  drain(writer);
  // Must be fatal, as the next line reads element 0.
  ASSERT_EQ(recorded.writes.size(), 1u);
  EXPECT_EQ(recorded.writes[0], (std::pair<std::uint64_t, std::size_t>{0, 1000}));
}

// A full disk: the first failure is kept with the system's text, nothing after it is reported
// written, and the writer stays usable for other files.
TEST_F(DiskWriterTest, FailedWriteIsReportedAndLaterBlocksAreDropped) {
  // A Linux device on which every write fails for lack of space.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto full = open("/dev/full");
  Recorded recorded;
  BlockWriter failing(disk, full, [&](std::uint64_t at, std::size_t size) { recorded.add(at, size); });
  // Three blocks, so there are later ones to drop after the first failure.
  failing.append(0, pattern(DiskWriter::block_size * 3, 'x'));
  drain(failing);
  ASSERT_TRUE(failing.error());
  EXPECT_EQ(*failing.error(), "Disk write failed: No space left on device");
  EXPECT_TRUE(recorded.writes.empty());

  const auto path = dir / "other";
  auto file = open(path.string());
  BlockWriter fine(disk, file, nullptr);
  fine.append(0, std::string_view("still writes"));
  drain(fine);
  EXPECT_FALSE(fine.error());
  EXPECT_EQ(read_file(path), "still writes");
}

// Many writers at once, more blocks than the queue holds: every writer's bytes arrive whole.
TEST_F(DiskWriterTest, ManyWritersThroughOneQueue) {
  constexpr int writers = 6;
  // Each writer has half a queue of blocks plus 777 bytes, so six writers together exceed the
  // queue several times over. The odd tail never fills a block and goes out only through the
  // drain.
  const auto size = DiskWriter::block_size * (DiskWriter::max_queued / 2) + 777;
  std::vector<std::thread> threads;
  // Sized before any thread starts: the threads refer to its elements, which must not move.
  std::vector<std::string> contents(writers);
  for (int i = 0; i < writers; ++i) {
    contents[i] = pattern(size, static_cast<char>('a' + i));
    // The index is copied because the loop changes it while threads run; the rest is captured by
    // reference and outlives them thanks to the joins below.
    threads.emplace_back([&, i] {
      auto file = open((dir / ("f" + std::to_string(i))).string());
      BlockWriter writer(disk, file, nullptr);
      for (std::size_t at = 0; at < size; at += 16384)
        writer.append(at, std::string_view(contents[i]).substr(at, 16384));
      drain(writer);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < writers; ++i) EXPECT_EQ(read_file(dir / ("f" + std::to_string(i))), contents[i]) << i;
}

}  // namespace
