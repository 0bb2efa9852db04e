/*
 * Passes lines from the callers to the writer in batches, with one mutex over all changing state.
 * Lines left at closing are still handed out before the empty result.
 */
#include "log/line_queue.h"

namespace velloran::log {

bool LineQueue::push(QueuedLine line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

std::vector<QueuedLine> LineQueue::pop_all() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  std::vector<QueuedLine> out;
  out.reserve(lines_.size());
  for (auto& line : lines_) out.push_back(std::move(line));
  lines_.clear();
  // Set under the same lock that empties `lines_`, so `wait_drained` cannot mistake a batch taken
  // but not yet written for a drained queue.
  in_flight_ = out.size();
  return out;
}

void LineQueue::mark_written() {
  {
    std::lock_guard lock(mutex_);
    in_flight_ = 0;
  }
  drained_.notify_all();
}

bool LineQueue::wait_drained(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, limit, [&] { return lines_.empty() && in_flight_ == 0; });
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace velloran::log
