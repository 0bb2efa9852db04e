#include "platform/virus_scanner.h"

#include "platform/child_process.h"

namespace velloran::platform {

std::vector<std::string> default_scanner_programs() { return {"clamdscan", "clamscan"}; }

ScanOutcome scan_file(const std::string& file, const std::vector<std::string>& programs,
                      std::chrono::milliseconds limit) {
  ScanOutcome last{ScanOutcome::Kind::unavailable, kNoScannerReason};
  for (const auto& program : programs) {
    const auto path = find_program(program);
    if (!path) continue;
    std::vector<std::string> args{"--no-summary"};
    if (path->ends_with("clamdscan")) args.push_back("--fdpass");
    args.push_back(file);
    const auto result = run_child({*path, args, {}, false}, limit);
    if (!result.started) {
      last = {ScanOutcome::Kind::unavailable, result.start_error};
      continue;
    }
    if (result.timed_out) return {ScanOutcome::Kind::unavailable, "scan timed out"};
    if (result.exit_code == 0) return {ScanOutcome::Kind::clean, {}};
    if (result.exit_code == 1) return {ScanOutcome::Kind::threat, {}};
    // An error of the daemon's client (no daemon running, say) leaves the next scanner to try.
    last = {ScanOutcome::Kind::unavailable,
            result.exit_code ? "scanner exit code " + std::to_string(*result.exit_code)
                             : "scanner ended by signal " + std::to_string(result.signal.value_or(0))};
  }
  return last;
}

}  // namespace velloran::platform
