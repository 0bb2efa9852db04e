/*
 * Builds and reads dated file names, deletes a folder's oldest dated files, and appends each line
 * to the file of that line's own day. Dates come from names alone, not from file times: pruning
 * sorts by them, and the writer switches files when a line's time stamp would give a name other
 * than the open one's. The writer holds one descriptor, and a failed switch leaves the old one in
 * use.
 */
#include "log/daily_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace velloran::log {

std::string daily_file_name(std::string_view prefix, std::string_view extension,
                            std::chrono::system_clock::time_point when) {
  // Rounds down to the start of the UTC day, so times before 1970 also fall on the right date.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(when)};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  std::string name;
  name.append(prefix).append(".").append(date).append(".").append(extension);
  return name;
}

std::optional<std::chrono::year_month_day> parse_daily_file_name(std::string_view name, std::string_view prefix,
                                                                 std::string_view extension) {
  // prefix "." YYYY "-" MM "-" DD "." extension
  const std::size_t expected = prefix.size() + 1 + 10 + 1 + extension.size();
  // The exact length comes first: it keeps the indexes below in range and stops prefix and
  // extension from overlapping. "velloran" and "log" need 8 + 1 + 10 + 1 + 3 = 23 characters.
  if (name.size() != expected || !name.starts_with(prefix) || name[prefix.size()] != '.' ||
      !name.ends_with(extension) || name[name.size() - extension.size() - 1] != '.') {
    return std::nullopt;
  }
  const std::string_view date = name.substr(prefix.size() + 1, 10);
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  // Takes digits only, so a sign or a space makes the name foreign; at most four digits cannot
  // overflow the int.
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      value = value * 10 + (date[i] - '0');
    }
    return value;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: 2023-02-30 gets this far and is refused here.
  if (!day.ok()) return std::nullopt;
  return day;
}

std::vector<std::string> prune_daily_files(const std::filesystem::path& folder, std::string_view prefix,
                                           std::string_view extension, std::size_t keep) {
  std::vector<std::pair<std::chrono::sys_days, std::string>> dated;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (auto day = parse_daily_file_name(name, prefix, extension)) dated.emplace_back(std::chrono::sys_days{*day}, name);
  }
  std::vector<std::string> deleted;
  if (dated.size() <= keep) return deleted;
  std::sort(dated.begin(), dated.end());
  // With 9 dated files and `keep` 7, indexes 0 and 1 go, the two oldest after the sort.
  for (std::size_t i = 0; i + keep < dated.size(); ++i) {
    std::error_code remove_error;
    if (std::filesystem::remove(folder / dated[i].second, remove_error)) deleted.push_back(dated[i].second);
  }
  return deleted;
}

DailyFileWriter::DailyFileWriter(std::filesystem::path folder, std::string prefix, std::string extension,
                                 std::size_t keep)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), extension_(std::move(extension)), keep_(keep) {}

DailyFileWriter::~DailyFileWriter() { close(); }

void DailyFileWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool DailyFileWriter::open(std::chrono::system_clock::time_point now) {
  auto name = daily_file_name(prefix_, extension_, now);
  const auto path = folder_ / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The old file is closed only once the new one is open, so `write` can go on with it after a
  // failure.
  close();
  fd_ = fd;
  current_name_ = std::move(name);
  // Pruning at every opening, not only at the midnight switch, so that a program started once a
  // day for years does not collect a file per day.
  prune_daily_files(folder_, prefix_, extension_, keep_);
  return true;
}

void DailyFileWriter::write(std::chrono::system_clock::time_point when, std::string_view line) {
  // After a failed switch the name still differs, so each later line tries again and meanwhile
  // goes to the old file.
  if (daily_file_name(prefix_, extension_, when) != current_name_ || fd_ < 0) {
    if (!open(when) && fd_ < 0) return;
  }
  // One call may take only part of the line; the loop goes on with the rest and repeats a call
  // that a signal interrupted.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velloran::log
