/*
 * Decides whether a weekday and minute fall inside the daily window, and whether a list of
 * extensions names a given one. The present-time form only turns the local clock into those two
 * numbers and leaves the decision to the other.
 */
#include "settings/schedule_window.h"

#include <algorithm>
#include <ctime>
#include <string>

namespace velloran {

bool schedule_window_open(const Schedule& schedule, unsigned weekday, unsigned minute) {
  if (!schedule.enabled) return false;
  const auto on_day = [&](unsigned day) {
    return schedule.days.empty() || std::find(schedule.days.begin(), schedule.days.end(), day) != schedule.days.end();
  };
  const std::uint32_t start = schedule.startMinute;
  const std::uint32_t stop = schedule.stopMinute;
  if (start <= stop) return start <= minute && minute < stop && on_day(weekday);
  // Across midnight the window belongs to the day it starts: "Fridays 22:00-02:00" runs from
  // Friday 22:00 to Saturday 02:00, and not on Friday before 02:00.
  if (minute >= start) return on_day(weekday);
  // Adding 6 modulo 7 gives the day before without going below zero: Saturday (6) at 01:00 asks
  // about Friday (5), and Sunday (0) about Saturday (6).
  if (minute < stop) return on_day((weekday + 6) % 7);
  return false;
}

bool schedule_window_open_now(const Schedule& schedule) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // When the local time cannot be worked out, the window counts as closed.
  if (!localtime_r(&now, &local)) return false;
  return schedule_window_open(schedule, static_cast<unsigned>(local.tm_wday),
                              static_cast<unsigned>(local.tm_hour * 60 + local.tm_min));
}

namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool capture_list_names(std::string_view list, std::string_view extension) {
  if (extension.empty()) return false;
  const std::string wanted = upper_ascii(extension);
  std::string_view rest = list;
  while (true) {
    rest = strip_white_space(rest);
    if (rest.empty()) return false;
    // The text now starts with a character that is not white space, so the entry has at least one
    // byte and the loop always advances.
    std::size_t end = 0;
    while (end < rest.size() && white_space_length(rest, end) == 0) ++end;
    const std::string entry = upper_ascii(rest.substr(0, end));
    rest.remove_prefix(end);
    if (entry.ends_with('*')) {
      // "R0*" leaves the prefix "R0", which "r01" matches once in upper case; a lone "*" leaves an
      // empty prefix and names every extension.
      if (wanted.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) return true;
    } else if (entry == wanted) {
      return true;
    }
  }
}

}  // namespace velloran
