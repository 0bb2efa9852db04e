#include "settings/schedule_window.h"

#include <algorithm>
#include <ctime>
#include <string>

namespace velloran {

bool schedule_window_open(const Schedule& schedule, unsigned weekday, unsigned minute) {
  if (!schedule.enabled) return false;
  if (!schedule.days.empty() &&
      std::find(schedule.days.begin(), schedule.days.end(), weekday) == schedule.days.end()) {
    return false;
  }
  const std::uint32_t start = schedule.startMinute;
  const std::uint32_t stop = schedule.stopMinute;
  if (start <= stop) return start <= minute && minute < stop;
  return minute >= start || minute < stop;
}

bool schedule_window_open_now(const Schedule& schedule) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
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
    std::size_t end = 0;
    while (end < rest.size() && white_space_length(rest, end) == 0) ++end;
    const std::string entry = upper_ascii(rest.substr(0, end));
    rest.remove_prefix(end);
    if (entry.ends_with('*')) {
      if (wanted.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) return true;
    } else if (entry == wanted) {
      return true;
    }
  }
}

}  // namespace velloran
