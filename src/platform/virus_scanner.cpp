/*
 * Runs the candidate scanners one after another as child processes and turns the exit code into an
 * outcome. Exit code 0 or 1, or a timeout, ends the loop at once. A program that is not found,
 * does not start or ends in another way passes the file on to the next.
 */
#include "platform/virus_scanner.h"

#include "platform/async_child.h"

namespace velloran::platform {

std::vector<std::string> default_scanner_programs() { return {"clamdscan", "clamscan"}; }

asio::awaitable<ScanOutcome> scan_file(std::string file, std::vector<std::string> programs,
                                       std::chrono::milliseconds limit) {
  // Kept only when no program is found; each failed run replaces it, so the caller gets the last
  // failure.
  ScanOutcome last{ScanOutcome::Kind::unavailable, kNoScannerReason};
  for (const auto& program : programs) {
    const auto path = find_program(program);
    if (!path) continue;
    std::vector<std::string> args{"--no-summary"};
    // Hands the daemon an open descriptor, so it can scan files its own account may not open.
    if (path->ends_with("clamdscan")) args.push_back("--fdpass");
    args.push_back(file);
    AsyncChildOptions options;
    options.deadline = limit;
    // Built before the co_await: GCC 12 mishandles braced temporaries in a co_await's operands.
    ChildCommand command;
    command.program = *path;
    command.args = std::move(args);
    command.capture_output = false;
    const auto result = co_await run_child_async(std::move(command), std::move(options));
    if (!result.started) {
      last = {ScanOutcome::Kind::unavailable, result.start_error};
      continue;
    }
    if (result.timed_out) co_return ScanOutcome{ScanOutcome::Kind::unavailable, "scan timed out"};
    if (result.exit_code == 0) co_return ScanOutcome{ScanOutcome::Kind::clean, {}};
    if (result.exit_code == 1) co_return ScanOutcome{ScanOutcome::Kind::threat, {}};
    // An error of the daemon's client (no daemon running, say) leaves the next scanner to try.
    last = {ScanOutcome::Kind::unavailable,
            result.exit_code ? "scanner exit code " + std::to_string(*result.exit_code)
                             : "scanner ended by signal " + std::to_string(result.signal.value_or(0))};
  }
  co_return last;
}

}  // namespace velloran::platform
