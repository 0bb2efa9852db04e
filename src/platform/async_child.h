// Child processes awaited on the task runtime: the pipes are read as stream descriptors and the
// exit is observed through a pidfd, so waiting for a child never holds a thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/child_process.h"
#include "runtime/cancel.h"

namespace velloran::platform {

struct AsyncChildOptions {
  std::optional<std::chrono::milliseconds> deadline;  // past it: the group is killed, result.timed_out
  // Set: the group is killed (also when it is set before the pid is known), result.cancelled.
  // Already set when the run begins: nothing is started.
  std::shared_ptr<CancelSignal> cancel;
  std::function<void(pid_t)> on_started;  // once, with the pid (= the group's id)
  ChildProcess::LineHandler on_line;      // lossy-UTF-8 lines of both pipes, in order per pipe
  // Longest line held back for its end; past it the text so far comes as a line. A child that
  // answers with one long document (the engine's JSON) needs it raised.
  std::size_t line_limit = kDefaultLineLimit;
};

// Starts `command` and completes when it has exited and both pipes are drained (or, after a kill,
// shortly after). Runs on the calling coroutine's executor through a strand of its own, so
// on_started and on_line are never called concurrently. When the awaiting coroutine is destroyed
// early, the group is killed and reaped.
asio::awaitable<ChildResult> run_child_async(ChildCommand command, AsyncChildOptions options);

}  // namespace velloran::platform
