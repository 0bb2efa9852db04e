// The whole-piece writer under the engine's disk I/O, driven as the engine drives it (blocks,
// hashes and reads on one thread, handlers run there): large pieces go out in runs whatever
// order their blocks come in, one torrent whose peers stall cannot take the memory of the
// others, and a read of a finished piece does not wait for another piece's write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

#include "torrent/storage_gate.h"
#include "torrent/whole_pieces.h"

namespace velloran::torrent {
namespace {

using namespace std::chrono_literals;
constexpr int kBlock = 16 * 1024;
constexpr int kMiB = 1024 * 1024;

std::filesystem::path test_dir(const std::string& name) {
  auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// A torrent's layout: files of the sizes given under "t/", in pieces of `piece` bytes.
struct Layout {
  lt::file_storage files;
  lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
  std::string path;
  Layout(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::int64_t>>& list, int piece)
      : path(dir.string()) {
    for (const auto& [name, size] : list) files.add_file("t/" + name, size);
    files.set_piece_length(piece);
    files.set_num_pieces(static_cast<int>((files.total_size() + piece - 1) / piece));
    priorities.resize(static_cast<int>(list.size()), lt::default_priority);
  }
  lt::storage_params params() const {
    return lt::storage_params(files, nullptr, path, lt::storage_mode_sparse, priorities, lt::sha1_hash{});
  }
};

// Runs what was posted to the engine's thread until `done`, or fails after `limit`.
bool pump(lt::io_context& ios, const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  ios.restart();  // the end of an earlier pump's guard stopped it
  auto work = boost::asio::make_work_guard(ios);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ios.run_for(5ms);
  }
  return true;
}

TEST(WholePieces, LargePiecesGoOutInRunsWhateverOrderTheirBlocksCome) {
  const auto dir = test_dir("pieces-runs");
  // One short piece of 4 MiB pieces: three runs of 1 MiB and a last one of 20 KiB, whose last
  // block is 4 KiB.
  const int size = 3 * kMiB + 20 * 1024;
  const Layout layout(dir, {{"a.bin", size}}, 4 * kMiB);
  const int blocks = (size + kBlock - 1) / kBlock;
  std::vector<int> in_order(static_cast<std::size_t>(blocks));
  std::iota(in_order.begin(), in_order.end(), 0);
  const auto reversed = std::vector<int>(in_order.rbegin(), in_order.rend());
  // The second run before the first, then the last before the third.
  std::vector<int> runs_swapped;
  for (const int run : {1, 0, 3, 2})
    for (int b = run * 64; b < std::min(blocks, (run + 1) * 64); ++b) runs_swapped.push_back(b);
  // Two peers on one piece: one from its start, one from its middle.
  std::vector<int> two_peers;
  for (int i = 0; i < blocks / 2 + 1; ++i)
    for (const int b : {i, blocks / 2 + i})
      if (b < blocks && std::find(two_peers.begin(), two_peers.end(), b) == two_peers.end()) two_peers.push_back(b);
  // The most held at once: only runs being received, never the whole piece.
  const struct {
    const char* name;
    const std::vector<int>& order;
    std::int64_t most;
  } cases[] = {{"in order", in_order, kMiB},
               {"reversed", reversed, kMiB + 20 * 1024},
               {"runs swapped", runs_swapped, kMiB + 20 * 1024},
               {"two peers", two_peers, 3 * kMiB}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.order.size(), static_cast<std::size_t>(blocks));
    std::filesystem::remove_all(dir / "t");
    lt::io_context ios;
    lt::settings_pack settings;
    settings.set_int(lt::settings_pack::max_queued_disk_bytes, 8 * kMiB);
    WholePieces pieces(ios, settings);
    const lt::storage_index_t storage{0};
    pieces.add_storage(storage, layout.params());
    const auto data = bytes(static_cast<std::size_t>(size), 1);
    int written = 0;
    std::int64_t most_held = 0;
    for (const int b : c.order) {
      const lt::peer_request r{lt::piece_index_t{0}, b * kBlock, std::min(kBlock, size - b * kBlock)};
      std::function<void(const lt::storage_error&)> handler = [&](const lt::storage_error& e) {
        EXPECT_FALSE(e) << e.ec.message();
        ++written;
      };
      bool exceeded = false;
      ASSERT_TRUE(pieces.write(storage, r, data.data() + r.start, nullptr, handler, exceeded)) << "block " << b;
      most_held = std::max(most_held, pieces.holding(storage));
    }
    EXPECT_EQ(most_held, c.most);
    std::optional<lt::sha1_hash> digest;
    std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> hashed =
        [&](lt::piece_index_t, const lt::sha1_hash& h, const lt::storage_error& e) {
          EXPECT_FALSE(e) << e.ec.message();
          EXPECT_EQ(written, blocks) << "the hash is told after every block's write";
          digest = h;
        };
    ASSERT_TRUE(pieces.hash(storage, lt::piece_index_t{0}, true, hashed));
    ASSERT_TRUE(pump(ios, [&] { return digest.has_value(); }));
    EXPECT_EQ(*digest, lt::hasher(data.data(), size).final());
    EXPECT_TRUE(pieces.settled(storage, lt::piece_index_t{0}));
    EXPECT_EQ(read_all(dir / "t" / "a.bin"), data);
    pieces.abort();
  }
  std::filesystem::remove_all(dir);
}

TEST(WholePieces, OneTorrentWhosePeersStallHoldsNoMoreThanItsShare) {
  const auto dir = test_dir("pieces-share");
  lt::io_context ios;
  lt::settings_pack settings;
  settings.set_int(lt::settings_pack::max_queued_disk_bytes, 256 * 1024);
  WholePieces pieces(ios, settings);
  const Layout stalled(dir / "stalled", {{"a.bin", 16 * 64 * 1024}}, 64 * 1024);
  const Layout other(dir / "other", {{"a.bin", 16 * 64 * 1024}}, 64 * 1024);
  pieces.add_storage(lt::storage_index_t{0}, stalled.params());
  pieces.add_storage(lt::storage_index_t{1}, other.params());
  const auto data = bytes(kBlock, 2);
  const auto first_block = [&](lt::storage_index_t storage, int piece) {
    std::function<void(const lt::storage_error&)> handler = [](const lt::storage_error&) {};
    bool exceeded = false;
    return pieces.write(storage, {lt::piece_index_t{piece}, 0, kBlock}, data.data(), nullptr, handler, exceeded);
  };
  // Sixteen pieces begun and none finished: the torrent holds its share (the limit) and the
  // engine's queue takes the rest.
  int held = 0;
  for (int piece = 0; piece < 16; ++piece) held += first_block(lt::storage_index_t{0}, piece) ? 1 : 0;
  EXPECT_EQ(held, 4);
  EXPECT_EQ(pieces.holding(lt::storage_index_t{0}), 256 * 1024);
  // The other torrent's pieces are still held here.
  EXPECT_TRUE(first_block(lt::storage_index_t{1}, 0));
  EXPECT_TRUE(first_block(lt::storage_index_t{1}, 1));
  pieces.abort();
  std::filesystem::remove_all(dir);
}

TEST(WholePieces, AReadOfAFinishedPieceDoesNotWaitForAnotherPiecesWrite) {
  const auto dir = test_dir("pieces-read");
  // The slow disk: a pipe in place of slow.bin, whose write waits until someone reads it.
  const Layout layout(dir, {{"slow.bin", 64 * 1024}, {"fast.bin", 128 * 1024}}, 64 * 1024);
  std::filesystem::create_directories(dir / "t");
  const auto fifo = dir / "t" / "slow.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  lt::io_context ios;
  lt::settings_pack settings;
  lt::counters counters;
  const auto gate = std::make_shared<StorageGate>();
  auto disk = gate->make_disk(ios, settings, counters);
  auto holder = disk->new_torrent(layout.params(), std::make_shared<int>(0));
  const lt::storage_index_t storage = holder;
  const auto data = bytes(3 * 64 * 1024, 3);

  // Writes the piece's four blocks and asks for its hash.
  const auto fetch = [&](int piece, std::optional<lt::storage_error>& answer) {
    for (int b = 0; b < 4; ++b)
      disk->async_write(storage, {lt::piece_index_t{piece}, b * kBlock, kBlock},
                        data.data() + piece * 64 * 1024 + b * kBlock, nullptr, [](const lt::storage_error&) {}, {});
    disk->async_hash(storage, lt::piece_index_t{piece}, {}, lt::disk_interface::v1_hash,
                     [&answer](lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error& e) { answer = e; });
    disk->submit_jobs();
  };
  std::optional<lt::storage_error> fast, slow;
  fetch(1, fast);
  ASSERT_TRUE(pump(ios, [&] { return fast.has_value(); }));
  ASSERT_FALSE(*fast) << fast->ec.message();
  fetch(0, slow);

  // A peer asks for a block of the finished piece while slow.bin's piece waits for its disk.
  std::optional<std::string> got;
  disk->async_read(
      storage, {lt::piece_index_t{1}, kBlock, kBlock},
      [&](lt::disk_buffer_holder buffer, const lt::storage_error& e) {
        EXPECT_FALSE(e) << e.ec.message();
        got = std::string(buffer.data(), static_cast<std::size_t>(buffer.size()));
      },
      {});
  disk->submit_jobs();
  const bool read = pump(ios, [&] { return got.has_value(); });
  EXPECT_TRUE(read) << "the read waited for another piece's write";
  EXPECT_FALSE(slow.has_value()) << "the slow write ended first: the test showed nothing";

  // The slow disk goes on (a pipe takes no positioned write: that piece fails, as it should).
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(pump(ios, [&] { return slow.has_value(); }));
  if (slow) {
    EXPECT_TRUE(*slow);
  }
  if (!read) {
    EXPECT_TRUE(pump(ios, [&] { return got.has_value(); }));
  }
  if (got) {
    EXPECT_EQ(*got, data.substr(64 * 1024 + kBlock, kBlock));
  }
  ::close(reader);

  holder = lt::storage_holder();
  disk->abort(true);
  disk.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velloran::torrent
