/*
 * Runs part file flushes on one shared pool, built at the first call.
 */
#include "http/flush_pool.h"

#include "runtime/runtime.h"

namespace velloran::transfer_step {

asio::thread_pool& flush_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// The caller must keep file alive until this completes.
asio::awaitable<void> flush(PartFile& file) {
  co_await run_blocking(flush_pool(), [&file] { return file.flush(); });
}

}  // namespace velloran::transfer_step
