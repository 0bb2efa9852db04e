#include "platform/async_child.h"
#include "platform/process_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/child_lines.h"

namespace velloran::platform {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// After a kill, how long the pipes may stay open (a process outside the group holding them)
// before they are closed without their last output.
constexpr auto kGraceAfterKill = std::chrono::milliseconds(1000);
// Without pidfds (old kernels), how often the exit is polled.
constexpr auto kExitPoll = std::chrono::milliseconds(20);

// Everything of one run; touched only on the run's strand.
struct Run {
  explicit Run(const Strand& strand) : strand(strand), wake(strand), out(strand), err(strand), exit_watch(strand) {}

  Strand strand;
  std::optional<ChildProcess> child;
  ChildResult result;
  ChildProcess::LineHandler on_line;
  std::size_t line_limit = kDefaultLineLimit;
  std::exception_ptr handler_error;
  asio::steady_timer wake;  // the main wait; cancelled to wake it
  asio::posix::stream_descriptor out, err, exit_watch;
  int open_pipes = 0;
  bool exited = false;
  bool killed = false;
  bool finished = false;  // the run has returned; its pid may belong to someone else now
  Clock::time_point grace_end = Clock::time_point::max();

  void notify() { wake.cancel(); }

  void kill() {
    if (!child || killed || finished) return;
    killed = true;
    // The group may outlive its leader (a grandchild holding the pipes); its id stays reserved
    // while any member lives, so killing it after the leader was reaped cannot hit a stranger.
    ::killpg(child->pid(), SIGKILL);
    grace_end = Clock::now() + kGraceAfterKill;
    notify();
  }

  void collect_exit() {
    if (!exited && child->try_reap(result)) {
      exited = true;
      asio::error_code ignored;
      exit_watch.close(ignored);
      notify();
    }
  }
};

asio::awaitable<void> read_pipe(std::shared_ptr<Run> run, asio::posix::stream_descriptor& pipe, ChildStream stream) {
  ChildLineBuffer lines;
  lines.limit = run->line_limit;
  std::array<char, 16384> buffer;
  for (;;) {
    asio::error_code ec;
    const auto got = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (got > 0 && !run->handler_error) {
      try {
        lines.feed(std::string_view(buffer.data(), got), stream, run->on_line);
      } catch (...) {
        run->handler_error = std::current_exception();
        run->kill();
      }
    }
    if (ec) break;
  }
  if (!run->handler_error) {
    try {
      lines.finish(stream, run->on_line);
    } catch (...) {
      run->handler_error = std::current_exception();
    }
  }
  asio::error_code ignored;
  pipe.close(ignored);
  --run->open_pipes;
  run->notify();
}

asio::awaitable<void> watch_exit(std::shared_ptr<Run> run) {
  asio::error_code ec;
  co_await run->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) run->collect_exit();
}

asio::awaitable<ChildResult> run_on_strand(ChildCommand command, AsyncChildOptions options) {
  auto run = std::make_shared<Run>(Strand(co_await asio::this_coro::executor));
  run->on_line = std::move(options.on_line);
  run->line_limit = options.line_limit;

  if (options.cancel && options.cancel->is_cancelled()) {
    run->result.cancelled = true;
    co_return run->result;
  }
  // Registered before the start: a cancel that comes while the child is being started is seen
  // right after it (the flag below, or this post once the pid is known).
  CancelRegistration on_cancel(options.cancel, [run] {
    asio::post(run->strand, [run] {
      run->result.cancelled = true;
      run->kill();
    });
  });

  std::string error;
  run->child = ChildProcess::spawn(command, error);
  if (!run->child) {
    run->result.start_error = std::move(error);
    co_return run->result;
  }
  run->result.started = true;
  const auto started_at = Clock::now();
  const auto deadline = options.deadline ? started_at + *options.deadline : Clock::time_point::max();

  // Whatever ends this coroutine (an exception, the awaiting task destroyed), the group goes too;
  // the child's own destructor kills and reaps a child that is still running.
  struct Cleanup {
    std::shared_ptr<Run> run;
    ~Cleanup() {
      if (run->child && !run->exited) run->child->kill_group();
      run->finished = true;
      asio::error_code ignored;
      run->out.close(ignored);
      run->err.close(ignored);
      run->exit_watch.close(ignored);
      run->wake.cancel();
    }
  } cleanup{run};

  if (options.cancel && options.cancel->is_cancelled()) {
    run->result.cancelled = true;
    run->kill();
  }
  if (options.on_started) options.on_started(run->child->pid());

  for (auto stream : {ChildStream::out, ChildStream::err}) {
    const int fd = run->child->release_pipe(stream);
    if (fd < 0) continue;
    auto& pipe = stream == ChildStream::out ? run->out : run->err;
    pipe.assign(fd);
    ++run->open_pipes;
    asio::co_spawn(run->strand, read_pipe(run, pipe, stream), asio::detached);
  }
  const int pidfd = open_pidfd(run->child->pid());
  const bool have_pidfd = pidfd >= 0;
  if (have_pidfd) {
    run->exit_watch.assign(pidfd);
    asio::co_spawn(run->strand, watch_exit(run), asio::detached);
  }

  for (;;) {
    if (!have_pidfd) run->collect_exit();
    if (run->exited && run->open_pipes == 0) break;
    const auto now = Clock::now();
    if (!run->killed && now >= deadline) {
      run->result.timed_out = true;
      run->kill();
      continue;
    }
    if (run->killed && now >= run->grace_end && run->open_pipes > 0) {
      // Something outside the group holds the pipes: stop reading them.
      asio::error_code ignored;
      run->out.cancel(ignored);
      run->err.cancel(ignored);
    }
    auto until = run->killed ? run->grace_end : deadline;
    if (run->killed && now >= run->grace_end) until = Clock::time_point::max();
    if (!have_pidfd) until = std::min(until, now + kExitPoll);
    run->wake.expires_at(until);
    asio::error_code ec;
    co_await run->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (run->handler_error) std::rethrow_exception(run->handler_error);
  co_return run->result;
}

}  // namespace

asio::awaitable<ChildResult> run_child_async(ChildCommand command, AsyncChildOptions options) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(executor), run_on_strand(std::move(command), std::move(options)),
                                    asio::use_awaitable);
}

}  // namespace velloran::platform
