// Named loggers ("velloran_lib::store", ...) that all write to one shared set of sinks.
// The application shell installs the file sink at start; tests add a capturing sink.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace velloran::log {

// The logger for one target. Loggers are made on first use and live until the process ends.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds or removes a sink for every logger, present and future.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Sets the level of every logger whose target starts with `prefix` ("" for all).
void set_level(std::string_view prefix, spdlog::level::level_enum level);

// Forgets every level set so far: all loggers go back to info.
void clear_levels();

// A sink that keeps every formatted record in memory; tests read it.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
  };
  [[nodiscard]] std::vector<Line> lines();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Adds a CaptureSink for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  [[nodiscard]] std::vector<CaptureSink::Line> lines() { return sink_->lines(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace velloran::log
