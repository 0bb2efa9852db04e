/*
 * Connects the loggers to the day's file. The sink formats a record on the logging thread and
 * queues it; the guard's thread takes the queued lines in batches and passes them to the file
 * writer. Shutdown depends on its order: the sink is removed, the queue closed, then the thread
 * joined, so lines already queued are still written.
 */
#include "log/file_logging.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include <spdlog/pattern_formatter.h>

#include "log/filter.h"
#include "log/log.h"

namespace velloran::log {
namespace {

std::atomic<LogGuard*> active_guard{nullptr};

void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  log_panic(what);
  std::abort();
}

}  // namespace

QueuedSink::QueuedSink(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {
  // The formatter ends each record with a newline, so the file writer adds none. The "Z" is
  // literal and holds because the time is formatted as UTC.
  set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v",
                                                            spdlog::pattern_time_type::utc));
}

// The base class holds its mutex during this call, so threads never share `formatter_` at the same
// moment.
void QueuedSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  queue_->push(QueuedLine{msg.time, std::string(buf.data(), buf.size())});
}

LogGuard::LogGuard(std::unique_ptr<DailyFileWriter> writer, std::size_t capacity)
    : writer_(std::move(writer)),
      queue_(std::make_shared<LineQueue>(capacity)),
      sink_(std::make_shared<QueuedSink>(queue_)) {
  // Started in the body, when the writer and queue it uses are already constructed.
  thread_ = std::thread([this] {
    while (true) {
      auto lines = queue_->pop_all();
      if (lines.empty()) break;
      for (const auto& line : lines) writer_->write(line.when, line.text);
      queue_->mark_written();
    }
    queue_->mark_written();
  });
  add_sink(sink_);
  active_guard.store(this);
}

LogGuard::~LogGuard() {
  LogGuard* self = this;
  // Clears the pointer only if it still names this guard; a guard made later stays registered.
  active_guard.compare_exchange_strong(self, nullptr);
  remove_sink(sink_);
  queue_->close();
  thread_.join();
}

bool LogGuard::flush(std::chrono::milliseconds limit) { return queue_->wait_drained(limit); }

std::unique_ptr<LogGuard> init_logging(const std::filesystem::path& data_dir, const char* filter_text) {
  const auto folder = data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) return nullptr;
  ::chmod(folder.c_str(), 0700);
  auto writer = std::make_unique<DailyFileWriter>(folder, "velloran", "log", kLogFilesKept);
  if (!writer->open(std::chrono::system_clock::now())) return nullptr;

  std::optional<Filter> filter;
  if (filter_text) filter = parse_filter(filter_text);
  apply_filter(filter ? *filter : default_filter());

  auto guard = std::make_unique<LogGuard>(std::move(writer), kQueueCapacity);
  std::set_terminate(on_terminate);
  return guard;
}

void log_panic(std::string_view what) {
  get("velloran_lib")->error("PANIC: {}", what);
  // The wait has a limit, so a stalled disk cannot keep a dying process alive.
  if (auto* guard = active_guard.load()) guard->flush();
}

}  // namespace velloran::log
