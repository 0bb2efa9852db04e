// The awaitable child process: how runs end (exit code, signal, deadline, cancel at each moment),
// output of both pipes, lossy text, the start folder and environment, and that waiting for a
// child holds no thread.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/async_child.h"
#include "platform/process_table.h"
#include "platform/virus_scanner.h"
#include "runtime/runtime.h"
#include "support/processes.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::platform;

namespace {

struct Collected {
  ChildResult result;
  std::vector<std::string> out, err;
  std::vector<pid_t> started;
};

// Runs one child on a runtime of one io thread and collects what it reported.
Collected run_one(Runtime& runtime, ChildCommand command, AsyncChildOptions options) {
  // Shared with both callbacks, which travel into the coroutine with the options: the lists live
  // as long as any copy of a callback does.
  auto collected = std::make_shared<Collected>();
  options.on_line = [collected](ChildStream s, std::string_view line) {
    (s == ChildStream::out ? collected->out : collected->err).emplace_back(line);
  };
  // The caller's hook is saved before it is replaced. The new one records the pid first, so a
  // start is counted even when the hook cancels the run.
  auto user_started = options.on_started;
  options.on_started = [collected, user_started](pid_t pid) {
    collected->started.push_back(pid);
    if (user_started) user_started(pid);
  };
  // `get()` blocks the test's thread until the coroutine ends and rethrows what it threw. Never
  // call this from the runtime's own io thread: it would wait for itself.
  collected->result = asio::co_spawn(runtime.context(), run_child_async(std::move(command), std::move(options)),
                                     asio::use_future)
                          .get();
  return *collected;
}

// The pid in the name keeps two test programs that run at once from sharing a file.
std::filesystem::path marker(const std::string& name) {
  return std::filesystem::path(VELLORAN_BINARY_DIR) / (name + "-" + std::to_string(::getpid()));
}

}  // namespace

// Exit code and signal are compared as optionals, so a run that ends one way must also leave the
// other empty.
TEST(AsyncChild, HowRunsEnd) {
  Runtime runtime(1, 1);
  // Each signal serves one row: this one is cancelled before any run, the next from the start
  // hook, the last from a side thread.
  auto cancel_now = std::make_shared<CancelSignal>();
  cancel_now->cancel();
  auto cancel_on_start = std::make_shared<CancelSignal>();
  auto cancel_later = std::make_shared<CancelSignal>();
  struct Case {
    const char* name;
    std::string script;
    AsyncChildOptions options;
    std::function<void()> meanwhile;
    bool started;
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool timed_out, cancelled;
  };
  // `$$` is the shell's own pid, so the second row ends itself. The rows that sleep 30 s can pass
  // the 5 s limit below only if the child is killed.
  Case cases[] = {
      {"exit code", "exit 7", {}, {}, true, 7, {}, false, false},
      {"signal", "kill -TERM $$", {}, {}, true, {}, SIGTERM, false, false},
      {"deadline", "sleep 30", {.deadline = 150ms}, {}, true, {}, SIGKILL, true, false},
      {"cancel before start", "exit 0", {.cancel = cancel_now}, {}, false, {}, {}, false, true},
      {"cancel as it starts", "sleep 30",
       {.cancel = cancel_on_start, .on_started = [&](pid_t) { cancel_on_start->cancel(); }}, {}, true, {}, SIGKILL,
       false, true},
      {"cancel while it runs", "sleep 30", {.cancel = cancel_later},
       [&] {
         // Counted from just before the run, as the side thread starts first; the pause lets the
         // child start, so that the cancel meets a running one.
         std::this_thread::sleep_for(100ms);
         cancel_later->cancel();
       },
       true, {}, SIGKILL, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread side;
    // Started before the run, because `run_one` returns only after the child has ended.
    if (c.meanwhile) side = std::thread(c.meanwhile);
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_one(runtime, {"sh", {"-c", c.script}}, c.options);
    // Joined on every turn: destroying a thread that is still joinable terminates the program.
    if (side.joinable()) side.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.result.started, c.started);
    EXPECT_EQ(r.result.exit_code, c.exit_code);
    EXPECT_EQ(r.result.signal, c.signal);
    EXPECT_EQ(r.result.timed_out, c.timed_out);
    EXPECT_EQ(r.result.cancelled, c.cancelled);
    EXPECT_EQ(r.started.size(), c.started ? 1u : 0u);
  }
}

TEST(AsyncChild, CancelAndDeadlineEndTheWholeGroup) {
  Runtime runtime(1, 1);
  for (bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "deadline");
    const auto file = marker(by_cancel ? "async-cancel" : "async-deadline");
    std::filesystem::remove(file);
    AsyncChildOptions options;
    auto cancel = std::make_shared<CancelSignal>();
    if (by_cancel) {
      options.cancel = cancel;
      // The hook only starts a thread and returns, so the run goes on while the 150 ms pass,
      // counted from the child's start. The detached thread holds its own reference to the signal
      // and may outlast this turn of the loop.
      options.on_started = [cancel](pid_t) {
        std::thread([cancel] {
          std::this_thread::sleep_for(150ms);
          cancel->cancel();
        }).detach();
      };
    } else {
      options.deadline = 150ms;
    }
    // The grandchild keeps the pipes open and would write the marker unless its group is killed.
    const auto r = run_one(runtime, {"sh", {"-c", "(sleep 1; touch '" + file.string() + "') & echo up; sleep 30"}},
                           options);
    // The shell prints this right after it puts the grandchild in the background; a line from
    // before the kill must still be delivered.
    EXPECT_EQ(r.out, std::vector<std::string>{"up"});
    EXPECT_EQ(r.result.cancelled, by_cancel);
    EXPECT_EQ(r.result.timed_out, !by_cancel);
    // The grandchild would touch the file about 1 s after its start. The run ends near 150 ms, so
    // this wait reaches about 1350 ms, past that moment.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(AsyncChild, OutputOfBothPipes) {
  Runtime runtime(1, 1);
  // Far more on each pipe than a pipe holds, interleaved: both must be drained as they fill.
  const auto chatty = run_one(runtime,
                              {"sh", {"-c", "i=0; while [ $i -lt 3000 ]; do echo \"out $i\"; echo \"err $i\" >&2; "
                                            "i=$((i+1)); done; head -c 300000 /dev/zero | tr '\\0' x; echo"}},
                              {.deadline = 20s});
  EXPECT_EQ(chatty.result.exit_code, 0);
  // 3000 lines from the loop and one more of 300000 times `x`, which the last `echo` ends.
  ASSERT_EQ(chatty.out.size(), 3001u);
  ASSERT_EQ(chatty.err.size(), 3000u);
  for (int i : {0, 1234, 2999}) {
    EXPECT_EQ(chatty.out[i], "out " + std::to_string(i));
    EXPECT_EQ(chatty.err[i], "err " + std::to_string(i));
  }
  // Longer than a pipe holds, so this line has to be joined from several reads without a cut or a
  // loss.
  EXPECT_EQ(chatty.out.back().size(), 300000u);

  // Broken bytes become U+FFFD; CR LF ends a line; a last line without an end still arrives.
  const auto text = run_one(runtime, {"sh", {"-c", "printf 'caf\\303\\251 \\377x\\r\\nlast'; printf '\\300' >&2"}}, {});
  // `\303\251` is a valid two-byte character and stays; `\377` can't occur in UTF-8 and becomes EF
  // BF BD. The `x` after `\xBD` is no hex digit, so it ends the escape.
  EXPECT_EQ(text.out, (std::vector<std::string>{"caf\xC3\xA9 \xEF\xBF\xBDx", "last"}));
  // `\300` would open a two-byte sequence, but the stream ends there: the lone byte is replaced
  // and still arrives as a line.
  EXPECT_EQ(text.err, std::vector<std::string>{"\xEF\xBF\xBD"});

  // Not captured: nothing to read, the exit alone ends the run.
  const auto quiet = run_one(runtime, {"sh", {"-c", "echo hidden; exit 4"}, {}, false}, {});
  EXPECT_EQ(quiet.result.exit_code, 4);
  EXPECT_TRUE(quiet.out.empty());
}

TEST(AsyncChild, StartFolderEnvironmentAndStartFailures) {
  Runtime runtime(1, 1);
  const auto folder = std::filesystem::temp_directory_path() / ("async-child-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::setenv("VL_ASYNC_DROPPED", "present", 1);
  ::setenv("VL_ASYNC_KEPT", "kept", 1);
  // `${NAME-unset}` prints the word only if the variable is absent, so one that was merely emptied
  // would fail the test.
  ChildCommand command{"sh", {"-c", "pwd; echo \"${VL_ASYNC_DROPPED-unset} $VL_ASYNC_KEPT $VL_ASYNC_ADDED\""}};
  command.extra_env = {{"VL_ASYNC_ADDED", "added"}};
  command.working_dir = folder.string();
  command.unset_env = {"VL_ASYNC_DROPPED"};
  const auto r = run_one(runtime, command, {});
  EXPECT_EQ(r.result.exit_code, 0);
  // `canonical` because the temporary folder may be reached through a symlink, while `pwd` in the
  // child reports the real path.
  EXPECT_EQ(r.out, (std::vector<std::string>{std::filesystem::canonical(folder).string(), "unset kept added"}));

  // A failed start comes back as a result: an exception would surface from `get()` in `run_one`
  // and fail the test.
  const auto missing = run_one(runtime, {"/no/such/program", {}}, {});
  EXPECT_FALSE(missing.result.started);
  EXPECT_FALSE(missing.result.start_error.empty());
  EXPECT_TRUE(missing.started.empty());

  // The shell itself can be started, so only the folder, which is never created, can make this
  // fail.
  ChildCommand bad_folder{"sh", {"-c", "exit 0"}};
  bad_folder.working_dir = (folder / "absent").string();
  const auto no_folder = run_one(runtime, bad_folder, {});
  EXPECT_FALSE(no_folder.result.started);
  EXPECT_FALSE(no_folder.result.start_error.empty());
  std::filesystem::remove_all(folder);
}

TEST(AsyncChild, WaitingHoldsNoThread) {
  // One io thread, four children sleeping 400 ms each and a timer: all end together, and the
  // timer fires on time while they run.
  Runtime runtime(1, 1);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<ChildResult>> runs;
  // One after the other, the four would take 1600 ms, over the 1200 ms allowed at the end; side by
  // side they take about 400 ms.
  for (int i = 0; i < 4; ++i)
    runs.push_back(asio::co_spawn(runtime.context(), run_child_async({"sleep", {"0.4"}}, {}), asio::use_future));
  // Runs on the same context as the children. If a run blocked the only io thread, the timer would
  // fire after 400 ms or later instead of 50 ms and miss the 300 ms limit.
  asio::steady_timer timer(runtime.context(), 50ms);
  std::promise<std::chrono::steady_clock::duration> fired;
  timer.async_wait([&](asio::error_code) { fired.set_value(std::chrono::steady_clock::now() - start); });
  EXPECT_LT(fired.get_future().get(), 300ms);
  for (auto& r : runs) EXPECT_EQ(r.get().exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST(AsyncChild, DestroyedWaitKillsTheChild) {
  // A run whose awaiting task goes away (the runtime stops) leaves no child behind.
  const auto file = marker("async-destroyed");
  std::filesystem::remove(file);
  // Declared outside the block, so it outlives the runtime and the hook that refers to it.
  std::promise<pid_t> pid;
  {
    Runtime runtime(1, 1);
    AsyncChildOptions options;
    options.on_started = [&](pid_t p) { pid.set_value(p); };
    asio::co_spawn(runtime.context(), run_child_async({"sh", {"-c", "sleep 1; touch '" + file.string() + "'"}}, options),
                   asio::detached);
    // Without this wait the runtime could stop before the child exists, and the missing marker
    // would prove nothing.
    pid.get_future().wait();
  }
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The virus scanner is started as every child is: with the null device for its streams and none
// of the program's sockets.
TEST(AsyncChild, TheVirusScannerHoldsNothingOfTheProgram) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // no close-on-exec
  const auto pid_file = marker("scanner-pid");
  const auto scanner = marker("scanner");
  std::filesystem::remove(pid_file);
  // The pid is written to another name and moved into place, so a reader never sees half a number.
  // `exec` keeps the pid, so it is `sleep` that runs under it.
  std::ofstream(scanner) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".new'; mv '" << pid_file.string()
                         << ".new' '" << pid_file.string() << "'; exec sleep 30\n";
  std::filesystem::permissions(scanner, std::filesystem::perms::owner_all);
  Runtime runtime(1, 1);
  auto scan = asio::co_spawn(runtime.context(), scan_file("/dev/null", {scanner.string()}, 20s), asio::use_future);
  pid_t pid = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits for `sleep` itself to be asleep: earlier, the shell has its script open and the loader
  // opens libraries, which would show up among the descriptors.
  const auto sleeping = [&] {
    // While the file is missing the read fails and `pid` stays 0, so the next call tries again;
    // once read, it is kept.
    if (!pid && !(std::ifstream(pid_file) >> pid)) return false;
    const auto stat = read_process_stat(pid);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return stat && stat->state == 'S' && std::getline(comm, name) && name == "sleep";
  };
  while (!sleeping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(sleeping()) << "the scanner did not start";
  // The whole map is compared, so any further descriptor, such as an end of the socket pair, fails
  // the test.
  std::map<int, std::string> expected{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  EXPECT_EQ(velloran::testing::descriptors_of(pid), expected);
  ::kill(pid, SIGKILL);
  // A killed scanner gives no verdict on the file. `get()` also waits for the run to end before
  // its script is removed.
  EXPECT_EQ(scan.get().kind, ScanOutcome::Kind::unavailable);
  ::close(pair[0]);
  ::close(pair[1]);
  std::filesystem::remove(pid_file);
  std::filesystem::remove(scanner);
}
