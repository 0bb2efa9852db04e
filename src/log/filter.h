// The level filter read from VL_LOG: "debug" or "info,velloran_lib::http=debug,libtorrent=off".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace velloran::log {

struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  // Target prefix and level; the longest matching prefix wins.
  std::vector<std::pair<std::string, spdlog::level::level_enum>> rules;

  bool operator==(const Filter&) const = default;
};

// Info for everything; the torrent engine's own chatter and the logging library's internals only
// from warn up.
[[nodiscard]] Filter default_filter();

// A comma-separated list of a level and target=level entries (levels trace, debug, info, warn,
// error, off). Nothing when the text is empty or any entry is malformed.
[[nodiscard]] std::optional<Filter> parse_filter(std::string_view text);

// Installs the filter into the logger registry.
void apply_filter(const Filter& filter);

}  // namespace velloran::log
