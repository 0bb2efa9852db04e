/*
 * Turns filter text into a default level and prefix rules, and replaces the registry's levels with
 * them. Parsing is all or nothing: one malformed entry discards the whole text.
 */
#include "log/filter.h"

#include "log/log.h"
#include "strings/ascii_case.h"

namespace velloran::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : names) {
    if (ascii_iequals(s, name)) return level;
  }
  return std::nullopt;
}

}  // namespace

Filter default_filter() {
  Filter f;
  f.rules = {{"libtorrent", spdlog::level::warn}, {"spdlog", spdlog::level::warn}};
  return f;
}

std::optional<Filter> parse_filter(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  Filter f;
  f.rules.clear();
  while (true) {
    const auto comma = text.find(',');
    const auto entry = trim(text.substr(0, comma));
    if (entry.empty()) return std::nullopt;
    if (const auto eq = entry.find('='); eq == std::string_view::npos) {
      auto level = parse_level(entry);
      if (!level) return std::nullopt;
      // A repeated bare level replaces the earlier one: "debug,info" ends as info.
      f.default_level = *level;
    } else {
      const auto target = trim(entry.substr(0, eq));
      auto level = parse_level(trim(entry.substr(eq + 1)));
      // The split is at the first '=', so "a=b=debug" fails because "b=debug" is no level.
      if (target.empty() || !level || target.find_first_of(" \t=") != std::string_view::npos) return std::nullopt;
      f.rules.emplace_back(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty, and the next round refuses it as an empty entry.
    text.remove_prefix(comma + 1);
  }
  return f;
}

void apply_filter(const Filter& filter) {
  clear_levels();
  // The empty prefix matches every target but is the shortest, so any matching rule with a longer
  // prefix overrides it.
  set_level("", filter.default_level);
  for (const auto& [prefix, level] : filter.rules) set_level(prefix, level);
}

}  // namespace velloran::log
