// Crash reports: a fatal signal (a bad memory access, an illegal instruction, an arithmetic fault,
// an abort) is never silent. The handler writes a "PANIC" line with the call stack into the day's
// log and a crash report beside the hang reports, then lets the signal take its default course
// (the process ends, with a core dump where the system keeps them). Everything the handler does is
// safe inside a signal handler: paths are fixed at install time, files are opened and written
// with plain system calls, numbers are formatted by hand and nothing is allocated.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velloran::watchdog {

// "velloran-CRASH-<pid>-<seconds since the epoch>.dmp", beside the hang reports.
[[nodiscard]] std::string crash_report_name(pid_t pid, std::int64_t wall_seconds);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (once per process; a later
// call only changes the folders). Lines go to "velloran.YYYY-MM-DD.log" of `logs_folder` (the UTC
// day, as the log's own files), reports into `dumps_folder`, created when missing. Runs the
// signal handler on a stack of its own on the calling thread, so that a stack overflow there is
// reported too. False when the folders' paths are too long to keep.
bool install_crash_handler(const std::filesystem::path& logs_folder, const std::filesystem::path& dumps_folder);

}  // namespace velloran::watchdog
