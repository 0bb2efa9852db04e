#include "log/log.h"
#include "manager/operations.h"
#include "platform/virus_scanner.h"

namespace velloran {

namespace {

void set_error_and_announce(Manager& manager, const std::string& id, std::string text) {
  (void)update_and_announce(manager, id, [&](Download& d) { d.error = std::move(text); });
}

}  // namespace

asio::awaitable<void> scan_for_viruses(std::shared_ptr<Manager> manager, std::string id, std::string path) {
  auto programs = manager->scanner_programs.empty() ? platform::default_scanner_programs() : manager->scanner_programs;
  const auto limit = manager->times.scan_limit;
  const auto outcome = co_await platform::scan_file(path, std::move(programs), limit);
  auto log = log::get("velloran_lib::manager");
  switch (outcome.kind) {
    case platform::ScanOutcome::Kind::clean:
      log->info("virus scan clean: {}", path);
      break;
    case platform::ScanOutcome::Kind::threat:
      log->warn("virus scan: threat in {}", path);
      set_error_and_announce(*manager, id, std::string(kThreatFound));
      break;
    case platform::ScanOutcome::Kind::unavailable:
      // The record stays as it is (a missing scanner would otherwise mark every download);
      // the log says it once per run, and later ones only at debug level.
      if (!manager->scan_unavailable_logged.exchange(true))
        log->warn("virus scan unavailable: {}", outcome.reason);
      else
        log->debug("virus scan unavailable: {}", outcome.reason);
      break;
  }
}

}  // namespace velloran
