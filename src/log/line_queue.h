// A bounded queue of formatted log lines between the callers and the one writer thread.
// A full queue drops new lines: a caller never waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace velloran::log {

struct QueuedLine {
  std::chrono::system_clock::time_point when;
  std::string text;
};

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (and the line is dropped) when the queue is full or closed.
  bool push(QueuedLine line);

  // Waits for lines and takes all of them; an empty result means the queue was closed and drained.
  [[nodiscard]] std::vector<QueuedLine> pop_all();

  // Tells waiters in `wait_drained` that the lines taken by the last `pop_all` are written.
  void mark_written();

  // Waits until every line pushed so far is written, at most `limit`. True when drained.
  bool wait_drained(std::chrono::milliseconds limit);

  void close();

  [[nodiscard]] std::uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<QueuedLine> lines_;
  std::size_t capacity_;
  std::size_t in_flight_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace velloran::log
