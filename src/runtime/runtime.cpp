/*
 * Runs the io_context on its own threads and, on stop, joins them before the two pools; a thread
 * count of zero becomes one.
 */
#include "runtime/runtime.h"

namespace velloran {

Runtime::Runtime(unsigned thread_count, unsigned blocking_threads, unsigned hashing_threads)
    : guard(asio::make_work_guard(io)),
      blocking(blocking_threads == 0 ? 1 : blocking_threads),
      hashing(hashing_threads == 0 ? 1 : hashing_threads) {
  if (thread_count == 0) thread_count = 1;
  for (unsigned i = 0; i < thread_count; ++i) threads.emplace_back([this] { io.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard.reset();
  // Without this, run() would return only once all outstanding work had finished.
  io.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  blocking.stop();
  blocking.join();
  hashing.stop();
  hashing.join();
}

}  // namespace velloran
