// The orderly shutdown: stop every transfer, save the list, leave with code 0. It runs once
// however many close and quit requests arrive, and it ends the process within a fixed time even
// when a transfer or the desktop hangs, saving the list itself if it has to.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace velloran {
class Manager;
}

namespace velloran::app {

struct ShutdownTimes {
  // By then the list is saved and the loop asked to end even if the manager has not finished.
  std::chrono::milliseconds save_by{8000};
  // By then the process is gone, whatever still runs.
  std::chrono::milliseconds gone_by{10000};
};

class OrderlyShutdown {
 public:
  // `exit_app` asks the event loop to end with code 0; any thread.
  // `flush_log` writes out the log before a forced end.
  OrderlyShutdown(std::function<void()> exit_app, std::function<void()> flush_log, ShutdownTimes times = {});

  // Starts the shutdown the first time; later calls do nothing. Never waits.
  void begin(std::shared_ptr<Manager> manager);
  [[nodiscard]] bool begun() const { return started.load(); }

 private:
  std::function<void()> exit_app;
  std::function<void()> flush_log;
  ShutdownTimes times;
  std::atomic<bool> started{false};
};

}  // namespace velloran::app
