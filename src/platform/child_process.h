// Child processes: each starts in a process group of its own with its standard streams on pipes
// (or /dev/null), so that its output can be read line by line and the whole group ended at once,
// and with no other descriptor of this process (platform/spawn_setup.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::platform {

struct ChildCommand {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> extra_env;
  bool capture_output = true;  // false: stdout and stderr go to /dev/null
  std::optional<std::string> working_dir;  // the child starts in this folder
  std::vector<std::string> unset_env;      // names removed from the inherited environment
  // The child's whole group ends when this process does, even by SIGKILL (a small shell of ours
  // waits beside it in the group), and what is left of the group when the child has exited is
  // ended then. Not for a child that must outlive us, such as an installer we hand over to.
  bool ends_with_parent = false;
  // The child, and whatever it starts, carry this mark in their environment: it is how a later
  // start of the program knows a process as one of ours (`end_marked_processes`), where its
  // arguments prove nothing. A mark the program itself inherited never reaches an unmarked child.
  std::optional<std::string> mark;
};

// The environment variable that holds a child's mark.
inline constexpr std::string_view kChildMarkVariable = "VELLORAN_CHILD_MARK";

enum class ChildStream { out, err };

// The longest line held back for its end unless a caller asks for more.
inline constexpr std::size_t kDefaultLineLimit = std::size_t{1} << 20;

// How a run ended.
struct ChildResult {
  bool started = false;
  std::string start_error;        // the system's text when it could not start
  std::optional<int> exit_code;   // set when it exited normally
  std::optional<int> signal;      // set when a signal ended it
  bool timed_out = false;         // the deadline passed; the group was killed
  bool cancelled = false;         // a cancel ended the run (the group was killed, or it never started)
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using LineHandler = std::function<void(ChildStream, std::string_view)>;

  // Starts the command. On failure returns nothing and puts the system's text in `error`.
  [[nodiscard]] static std::optional<ChildProcess> spawn(const ChildCommand& command, std::string& error);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed with its group and reaped.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return child; }

  // Reads both pipes until both are closed and the child has exited, or until `deadline`.
  // Lines (without their end) go to `on_line` with invalid UTF-8 replaced; both pipes are
  // always drained so a chatty child never blocks on a full pipe. Past the deadline the group
  // is killed and reaped and the result says timed_out.
  ChildResult wait(std::optional<Clock::time_point> deadline = std::nullopt, const LineHandler& on_line = {});

  // Sends SIGKILL to the whole process group.
  void kill_group();

  // For callers that watch the pipes themselves: hands over the read end of one pipe (-1 when
  // output is not captured); the caller closes it.
  [[nodiscard]] int release_pipe(ChildStream stream);
  // Collects the exit status without waiting; false while the child still runs.
  bool try_reap(ChildResult& result);
  [[nodiscard]] bool has_exited() const { return reaped; }

 private:
  ChildProcess() = default;
  void close_pipes();
  bool reap(int flags, ChildResult& result);

  pid_t child = -1;
  int out_fd = -1;
  int err_fd = -1;
  bool reaped = false;
  bool guarded = false;  // started with ends_with_parent
};

// Starts, waits with a deadline and collects the result; for callers that only need the code.
[[nodiscard]] ChildResult run_child(const ChildCommand& command,
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                    const ChildProcess::LineHandler& on_line = {});

// Ends a process group started by ChildProcess (its id is the group's id). Errors are ignored.
void kill_process_tree(pid_t pid);

// Ends this user's processes (this one left out) that carry `mark`, each with the process group it
// leads, and waits up to `wait_limit` for them to be gone. A process is never ended for its
// arguments, nor for sharing a group with one of ours; this process's own group is never ended.
// Returns how many it found. Blocks: reading another process's environment may wait on it.
std::size_t end_marked_processes(std::string_view mark, std::chrono::milliseconds wait_limit);

// `bytes` as valid UTF-8: every byte that does not belong to a well-formed sequence becomes U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The full path of `name` on PATH (or `name` itself when it holds a "/" and is executable).
[[nodiscard]] std::optional<std::string> find_program(std::string_view name);

}  // namespace velloran::platform
