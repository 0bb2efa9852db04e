// Hang reports: a text file naming every thread of the process with its state, and the main
// thread's call stack, written while the main thread is stuck; only the newest few are kept.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velloran::watchdog {

// "velloran-HUNG-<pid>-<seconds since the epoch>.dmp" (0 seconds before the epoch).
[[nodiscard]] std::string hang_report_name(pid_t pid, std::int64_t wall_seconds);

// The entries of `folder` whose name ends in ".dmp" with something before the dot.
[[nodiscard]] std::vector<std::filesystem::path> list_dump_files(const std::filesystem::path& folder);

// Deletes the oldest dump files by last-write time until `keep` remain; failures are ignored.
void prune_dump_files(const std::filesystem::path& folder, std::size_t keep);

// One line per thread of this process: "<tid> <name> <state>", from /proc/self/task.
[[nodiscard]] std::string describe_threads();

// The call stack of thread `tid` of this process, one frame a line, or a note saying why there is
// none. The thread is interrupted briefly by a signal to take it; waits at most about a second.
[[nodiscard]] std::string capture_backtrace(pid_t tid);

// Must run once before `capture_backtrace` is used: installs the signal handler and loads what
// the unwinder needs, so that nothing is loaded inside the handler.
void prepare_backtraces();

struct ReportOutcome {
  std::filesystem::path path;
  bool created = false;  // the file could be created
  bool written = false;  // and the whole report went into it
  std::string error;     // the reason when not
};

// Writes the report for a hang of the thread `main_tid` into `folder`.
[[nodiscard]] ReportOutcome write_hang_report(const std::filesystem::path& folder, pid_t pid,
                                              std::int64_t wall_seconds, pid_t main_tid,
                                              std::uint64_t stalled_ms);

}  // namespace velloran::watchdog
