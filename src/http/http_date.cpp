/*
 * Parses the three HTTP date forms into seconds since 1970. parse_http_date splits the text at
 * spaces and picks the form by the number and shape of the parts; each branch reads its fields
 * with the strict helpers and hands them to assemble, which checks the ranges and the weekday
 * before computing the result. Any mismatch gives nullopt.
 */
#include "http/http_date.h"

#include <array>
#include <string_view>
#include <vector>

namespace velloran {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday", "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The match is exact, case included; -1 means not found.
int index_of(std::string_view name, const auto& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == name) return static_cast<int>(i);
  return -1;
}

// Takes exactly n digits, with no sign or space, so the parsed fields are never negative.
bool digits(std::string_view s, std::size_t n, int& out) {
  if (s.size() != n) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool time_of_day(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), 2, h) && digits(s.substr(3, 2), 2, m) &&
         digits(s.substr(6, 2), 2, sec);
}

// Counts days since 1970-01-01 in years that begin in March, which puts the leap day last. For
// 1994-11-06: era 4, yoe 394, doy 250, doe 144155, and 584388 + 144155 - 719468 = 9075.
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> assemble(int weekday, int y, int mon, int d, int h, int mi, int s) {
  // Second 60 is let through for a leap second and counts as the first second of the next minute.
  if (y < 1970 || y > 9999 || mon < 0 || mon > 11 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > lengths[mon] + (mon == 1 && leap ? 1 : 0)) return std::nullopt;
  const auto days = days_from_civil(y, mon + 1, d);
  // Day 9075 leaves 3, and (3 + 11) % 7 is 0, Sunday. A date whose weekday name disagrees is
  // refused.
  if (static_cast<int>(((days % 7) + 11) % 7) != weekday) return std::nullopt;  // 1970-01-01 was a Thursday
  // 08:49:37 on day 9075 gives 784080000 + 31777 = 784111777.
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// Keeps empty pieces, so two spaces in a row yield an empty string between them. The views point
// into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  int y = 0, d = 0, h = 0, mi = 0, s = 0;
  const auto parts = split(text, ' ');
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0][3] == ',') {
    const int wd = index_of(parts[0].substr(0, 3), kDays);
    const int mon = index_of(parts[2], kMonths);
    if (wd < 0 || mon < 0 || !digits(parts[1], 2, d) || !digits(parts[3], 4, y) || !time_of_day(parts[4], h, mi, s) ||
        parts[5] != "GMT")
      return std::nullopt;
    return assemble(wd, y, mon, d, h, mi, s);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  if (parts.size() == 4 && !parts[0].empty() && parts[0].back() == ',') {
    const int wd = index_of(parts[0].substr(0, parts[0].size() - 1), kLongDays);
    const auto date = split(parts[1], '-');
    if (wd < 0 || date.size() != 3 || parts[3] != "GMT") return std::nullopt;
    const int mon = index_of(date[1], kMonths);
    int yy = 0;
    if (mon < 0 || !digits(date[0], 2, d) || !digits(date[2], 2, yy) || !time_of_day(parts[2], h, mi, s))
      return std::nullopt;
    // Two-digit years pivot at 70: 94 is 1994, 70 is 1970, 69 is 2069.
    y = yy < 70 ? 2000 + yy : 1900 + yy;
    return assemble(wd, y, mon, d, h, mi, s);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  std::vector<std::string_view> words;
  // A one-digit asctime day is padded with a space; dropping the empty piece leaves five words
  // either way.
  for (auto p : parts)
    if (!p.empty()) words.push_back(p);
  if (words.size() == 5) {
    const int wd = index_of(words[0], kDays);
    const int mon = index_of(words[1], kMonths);
    // A one-digit day is accepted in this form only; an asctime day of three digits fails the
    // length check.
    const bool day_ok = digits(words[2], words[2].size() == 1 ? 1 : 2, d);
    if (wd < 0 || mon < 0 || !day_ok || !time_of_day(words[3], h, mi, s) || !digits(words[4], 4, y))
      return std::nullopt;
    return assemble(wd, y, mon, d, h, mi, s);
  }
  return std::nullopt;
}

}  // namespace velloran
