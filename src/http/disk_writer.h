// Writing received bytes on a thread of their own. The transfer thread gathers what a connection
// receives into blocks and hands full blocks over; the writer thread puts them into the part file
// with one positional write each. Receiving and writing then run side by side, and a file gets
// one write per block instead of one per piece curl hands over.
//
// A block's bytes count as written (the `Written` callback, on the writer thread) only once the
// write has returned, so a checkpoint never records a position whose bytes are not in the file.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/part_file.h"

namespace velloran {

class DiskWriter {
 public:
  static constexpr std::size_t block_size = 256 * 1024;
  // Blocks waiting for the disk. With this many queued, bodies that write here are held (curl's
  // pause) until the queue is down to half; a block is never refused and nothing waits on the
  // disk but the writer's own thread.
  static constexpr std::size_t max_queued = 16;

  struct Stream;  // the writes of one body
  using Buffer = std::unique_ptr<char[]>;

  DiskWriter();
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // The process's writer.
  [[nodiscard]] static std::shared_ptr<DiskWriter> shared();

  [[nodiscard]] Buffer take_buffer();
  // Queues a block; never waits.
  void submit(std::shared_ptr<Stream> stream, Buffer buffer, std::size_t size, std::uint64_t offset);
  // Whether fewer than max_queued blocks wait.
  [[nodiscard]] bool has_room();
  // Calls `ready` once there is room again: at once (on this thread) when there is, else on the
  // writer's thread when the queue is down to half.
  void when_room(std::function<void()> ready);

 private:
  struct Job {
    std::shared_ptr<Stream> stream;
    Buffer buffer;
    std::size_t size = 0;
    std::uint64_t offset = 0;
  };
  void run();
  void run_flusher();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> queue;
  std::vector<std::function<void()>> room_waiters;
  std::vector<Buffer> spare;
  bool stopping = false;
  std::thread thread;

  // Written blocks whose way to the disk is to be started. A thread of its own does it, because
  // starting writeback may wait for the device's queue, and the writer must not.
  struct Written {
    std::shared_ptr<PartFile> file;
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };
  std::mutex flush_mutex;
  std::condition_variable flush_changed;
  std::deque<Written> written;
  bool flush_stopping = false;
  std::thread flusher;
};

// What is left of a received chunk once the body's first `skip` bytes (those before the place
// the answer was asked from) are dropped; lowers `skip` by what it drops.
inline std::span<const char> after_skipped(std::span<const char> chunk, std::uint64_t& skip) {
  const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, chunk.size()));
  skip -= drop;
  return chunk.subspan(drop);
}

// The writes of one body into one part file, in order. Used from the transfer thread (append,
// submit) and then by the coroutine that read the body (drain, error).
class BlockWriter {
 public:
  // Called on the writer thread after each successful write of `size` bytes at `offset`.
  using Written = std::function<void(std::uint64_t offset, std::size_t size)>;

  BlockWriter(std::shared_ptr<DiskWriter> disk, std::shared_ptr<PartFile> file, Written written);
  // Waits for writes still under way: their callback may refer to what the owner holds.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Adds bytes at `offset`; bytes that do not follow the block being gathered start a new one.
  void append(std::uint64_t offset, std::span<const char> bytes);
  // Hands over the block being gathered, if it holds anything.
  void submit();
  // Hands over what is gathered once a block is full or its first bytes are `max_age` old, so
  // that a slow connection's progress still shows.
  void submit_if_due(std::chrono::steady_clock::time_point now);
  // The disk writer's room, for a sink that holds its body while the disk is behind.
  [[nodiscard]] bool has_room() { return disk->has_room(); }
  void when_room(std::function<void()> ready) { disk->when_room(std::move(ready)); }
  // Submits what is gathered and waits until every write has returned.
  [[nodiscard]] asio::awaitable<void> drain();
  // The first failed write's text ("Disk write failed: …"); later blocks are dropped.
  [[nodiscard]] std::optional<std::string> error() const;

  static constexpr std::chrono::milliseconds max_age{200};

 private:
  std::shared_ptr<DiskWriter> disk;
  std::shared_ptr<DiskWriter::Stream> stream;
  DiskWriter::Buffer buffer;
  std::size_t used = 0;
  std::uint64_t offset = 0;
  std::chrono::steady_clock::time_point started{};
};

}  // namespace velloran
