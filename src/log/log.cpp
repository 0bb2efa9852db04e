/*
 * Keeps one process-wide registry of loggers by target, all writing to a shared fan-out sink. New
 * loggers and changed rules both go through `level_for`, so a level may be set before or after its
 * logger exists. The registry's mutex guards the loggers and the rules.
 */
#include "log/log.h"

#include <algorithm>
#include <map>

#include <spdlog/sinks/dist_sink.h>

namespace velloran::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Every logger writes to this one fan-out sink; adding or removing a sink changes only its list,
  // under its own lock, so it is safe while other threads log.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<std::pair<std::string, spdlog::level::level_enum>> levels;  // prefix rules, in order

  spdlog::level::level_enum level_for(std::string_view target) const {
    auto level = spdlog::level::info;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [prefix, lvl] : levels) {
      // For "velloran_lib::http", a rule of that name (18 characters) beats "velloran_lib" (12),
      // whichever was set first. Between equal lengths the later rule wins, so setting a prefix
      // again overrides it.
      if (target.substr(0, prefix.size()) == prefix && (!matched || prefix.size() >= best)) {
        level = lvl;
        best = prefix.size();
        matched = true;
      }
    }
    return level;
  }
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: loggers may be used during static teardown
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  // Held over both lookup and insertion, so two threads asking for a new target get the same
  // logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
  logger->set_level(r.level_for(target));
  // This flush reaches the sinks only; `QueuedSink` ignores it, so an error line does not wait for
  // the disk.
  logger->flush_on(spdlog::level::err);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  r.fanout->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  r.fanout->remove_sink(sink);
}

void set_level(std::string_view prefix, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.levels.emplace_back(std::string(prefix), level);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_for(name));
}

void clear_levels() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.levels.clear();
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_for(name));
}

std::vector<CaptureSink::Line> CaptureSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// Takes no lock, because the base class already holds `mutex_` here. The texts are copied since
// the record only views them.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  lines_.push_back(Line{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace velloran::log
