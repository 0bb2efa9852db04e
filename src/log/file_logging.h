// Logging into the data folder: every logger's lines are formatted on the calling thread, queued,
// and written by one background thread into the day's file of the "logs" folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "log/daily_file.h"
#include "log/line_queue.h"

namespace velloran::log {

inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::size_t kLogFilesKept = 7;

// Formats each record (UTC time stamp, level, target, message) and queues it; never waits.
class QueuedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueuedSink(std::shared_ptr<LineQueue> queue);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::shared_ptr<LineQueue> queue_;
};

// Owns the writer thread and the sink. While it lives, every logger writes to the log files.
class LogGuard {
 public:
  LogGuard(std::unique_ptr<DailyFileWriter> writer, std::size_t capacity);
  ~LogGuard();
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;

  // Waits (at most `limit`) until every line logged so far is in the file.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

  [[nodiscard]] std::filesystem::path current_file() const { return writer_->current_path(); }
  [[nodiscard]] std::uint64_t dropped() const { return queue_->dropped(); }

 private:
  std::unique_ptr<DailyFileWriter> writer_;
  std::shared_ptr<LineQueue> queue_;
  std::shared_ptr<QueuedSink> sink_;
  std::thread thread_;
};

// Creates `data_dir`/logs, opens today's file, applies the filter from `filter_text` (VL_LOG; the
// default filter when missing or invalid) and installs the fatal-error hook. Nothing when the
// folder or the file cannot be made: the program then runs without a log.
[[nodiscard]] std::unique_ptr<LogGuard> init_logging(const std::filesystem::path& data_dir,
                                                     const char* filter_text);

// Logs "PANIC: <what>" at error level and flushes the log; used by the fatal-error hook and by
// anything that is about to end the process.
void log_panic(std::string_view what);

}  // namespace velloran::log
