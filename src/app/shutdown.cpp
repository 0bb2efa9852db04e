/*
 * Ends the program along two paths that the first begin() with a manager starts: a task stops the
 * manager and asks the loop to exit, while a detached thread watches the clock. They share the
 * done flag, which the task sets once shutdown_manager has finished. If the flag comes late, the
 * thread saves the list and asks for the exit itself, so exit_app has to bear a second call from
 * another thread.
 */
#include "app/shutdown.h"

#include <thread>

#include "log/log.h"
#include "manager/operations.h"
#include "runtime/detached.h"

namespace velloran::app {
namespace {

asio::awaitable<void> stop_then_exit(std::shared_ptr<Manager> manager, std::shared_ptr<std::atomic<bool>> done,
                                     std::function<void()> exit_app) {
  co_await shutdown_manager(manager);
  done->store(true);
  exit_app();
}

}  // namespace

OrderlyShutdown::OrderlyShutdown(std::function<void()> exit_app, std::function<void()> flush_log, ShutdownTimes times)
    : exit_app(std::move(exit_app)), flush_log(std::move(flush_log)), times(times) {}

void OrderlyShutdown::begin(std::shared_ptr<Manager> manager) {
  if (started.exchange(true)) return;
  log::get("velloran_lib::app")->info("shutting down");
  if (!manager) {
    exit_app();
    return;
  }
  manager->closing.store(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  spawn_detached(manager->new_task_executor(), stop_then_exit(manager, done, exit_app), "shutdown");
  std::thread([manager, done, exit_app = exit_app, flush_log = flush_log, times = times] {
    const auto start = std::chrono::steady_clock::now();
    while (!done->load() && std::chrono::steady_clock::now() - start < times.save_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done->load()) {
      log::get("velloran_lib::app")->warn("stopping the downloads did not finish in time; saving the list and leaving");
      persist_downloads(*manager->store);
      exit_app();
    }
    // Counted from start, not from the end of the first wait: with the defaults this is 10 s in, 2
    // s after the save at 8 s.
    std::this_thread::sleep_until(start + times.gone_by);
    // Still here: the loop or the process's own teardown hangs. The list is on disk by now.
    log::get("velloran_lib::app")->warn("the program did not end in time; leaving now");
    // _Exit runs no destructors or atexit handlers, so the log has to be flushed before it.
    if (flush_log) flush_log();
    std::_Exit(0);
  }).detach();
}

}  // namespace velloran::app
