#include "http/flush_pool.h"

#include <asio/thread_pool.hpp>

#include "runtime/runtime.h"

namespace velloran::transfer_step {
namespace {

asio::thread_pool& flush_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

asio::awaitable<void> flush(PartFile& file) {
  co_await run_blocking(flush_pool(), [&file] { return file.flush(); });
}

}  // namespace velloran::transfer_step
