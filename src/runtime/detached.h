// Tasks that nobody awaits (a retry restart, a scan, a job): started on an executor, and any
// exception they end with is written to the log instead of vanishing.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

namespace velloran {

// Logs the exception a detached task ended with as a panic: "PANIC: task '<name>' panicked: <what>".
void log_detached_failure(const std::string& name, std::exception_ptr error);

// Starts `task` on `executor` without waiting for it; `name` says in the log which task failed.
template <typename Executor>
void spawn_detached(const Executor& executor, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr error) {
    if (error) log_detached_failure(name, error);
  });
}

}  // namespace velloran
