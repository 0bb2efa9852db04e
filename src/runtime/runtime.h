// The task runtime: one io_context served by a few threads for the coroutines, a blocking pool
// for short blocking work that must not hold up those threads (flushes, saves, placements), and a
// pool of its own for hashing whole files, so that a long hash never delays a save. Child
// processes are awaited on the io_context (platform/async_child.h), never on a pool.
#pragma once

#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace velloran {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2, unsigned blocking_threads = 2, unsigned hashing_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& context() { return io; }
  // A new strand: each long-running task gets its own so its waits can be woken from any thread.
  [[nodiscard]] asio::any_io_executor new_strand() { return asio::make_strand(io); }
  [[nodiscard]] asio::thread_pool& blocking_pool() { return blocking; }
  // For reading and hashing whole files (checksums): long, so kept off the blocking pool.
  [[nodiscard]] asio::thread_pool& hashing_pool() { return hashing; }

  // Stops taking work and joins every thread; the destructor does it too.
  void stop();

 private:
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool blocking;
  asio::thread_pool hashing;
  std::vector<std::thread> threads;
};

// Runs `fn` on the blocking pool and resumes the caller with its result.
template <typename F>
[[nodiscard]] asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool.get_executor(), [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace velloran
