// The user's preferences: the Settings record, its defaults and how settings.json is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran {

struct Settings {
  // Space-separated upper-case extensions the browser extension captures.
  std::string captureExtensions;
};

[[nodiscard]] Settings default_settings();

// Reads the text of settings.json (an object, or an array of values in declared order).
// On failure returns nothing and puts the reader's error text (with line and column) in `error`.
[[nodiscard]] std::optional<Settings> parse_settings_json(std::string_view text, std::string& error);

}  // namespace velloran
