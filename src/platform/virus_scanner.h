// Scanning one finished file with ClamAV's command-line scanners: clamdscan (through the daemon)
// when installed, else or after its error clamscan. Exit code 0 is clean, 1 a threat, 2 an error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace velloran::platform {

struct ScanOutcome {
  enum class Kind { clean, threat, unavailable };
  Kind kind = Kind::unavailable;
  std::string reason;  // for unavailable
};

inline constexpr const char* kNoScannerReason = "no virus scanner installed (clamdscan or clamscan)";

// Scans `file`, trying each program of `programs` in order (names on PATH or paths) until one
// gives a verdict; each run may take up to `limit` before its process group is killed. Awaited
// on the runtime: no thread waits for the scanner.
[[nodiscard]] asio::awaitable<ScanOutcome> scan_file(std::string file, std::vector<std::string> programs,
                                                     std::chrono::milliseconds limit);

// The programs tried by default.
[[nodiscard]] std::vector<std::string> default_scanner_programs();

}  // namespace velloran::platform
