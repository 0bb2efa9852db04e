// The seam through which tasks hand work to the main (desktop) thread: closures are posted and
// never awaited. The desktop layer supplies the real one; tests use the queue below.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace velloran {

class MainThread {
 public:
  using Closure = std::function<void()>;
  virtual ~MainThread() = default;
  // Queues `closure` to run on the main thread. False when the loop no longer takes closures;
  // callers drop the closure then.
  virtual bool post(Closure closure) = 0;
};

// A main thread for tests: closures wait in a queue until the test runs them.
class QueuedMainThread final : public MainThread {
 public:
  bool post(Closure closure) override {
    std::lock_guard lock(mutex);
    if (closed) return false;
    queue.push_back(std::move(closure));
    return true;
  }
  // Runs every queued closure on the calling thread; returns how many ran.
  int run_pending() {
    std::deque<Closure> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    for (auto& c : batch) c();
    return static_cast<int>(batch.size());
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }

 private:
  std::mutex mutex;
  std::deque<Closure> queue;
  bool closed = false;
};

}  // namespace velloran
