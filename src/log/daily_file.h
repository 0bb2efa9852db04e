// The day-by-day log files: "velloran.YYYY-MM-DD.log" named by the UTC date, a switch to the next
// day's file at the first line after midnight UTC, and pruning so that only the newest few remain.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::log {

// "<prefix>.YYYY-MM-DD.<extension>" for the UTC day of `when`.
[[nodiscard]] std::string daily_file_name(std::string_view prefix, std::string_view extension,
                                          std::chrono::system_clock::time_point when);

// The date of a file named as above, or nothing for any other name (other prefixes, other
// extensions, dates that are not real days).
[[nodiscard]] std::optional<std::chrono::year_month_day> parse_daily_file_name(
    std::string_view name, std::string_view prefix, std::string_view extension);

// Deletes the oldest dated files of the folder until at most `keep` remain. Files with another
// name form are never touched. Returns the names deleted, oldest first; failures are skipped.
std::vector<std::string> prune_daily_files(const std::filesystem::path& folder, std::string_view prefix,
                                           std::string_view extension, std::size_t keep);

// Appends lines to the file of their day. Not thread-safe: one writer thread owns it.
class DailyFileWriter {
 public:
  DailyFileWriter(std::filesystem::path folder, std::string prefix, std::string extension, std::size_t keep);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Opens (creating it 0600 when missing) the file of `now`'s day and prunes old files.
  // False when the file cannot be opened.
  [[nodiscard]] bool open(std::chrono::system_clock::time_point now);

  // Writes one line stamped `when`; moves to that day's file (and prunes) when the day changed.
  // A failed write loses the line.
  void write(std::chrono::system_clock::time_point when, std::string_view line);

  [[nodiscard]] std::filesystem::path current_path() const { return folder_ / current_name_; }

 private:
  void close();

  std::filesystem::path folder_;
  std::string prefix_;
  std::string extension_;
  std::size_t keep_;
  int fd_ = -1;
  std::string current_name_;
};

}  // namespace velloran::log
