#include "settings/settings.h"

namespace velloran {

// Placeholder until the settings record is complete: defaults only, and any text is refused.
Settings default_settings() { return Settings{}; }

std::optional<Settings> parse_settings_json(std::string_view, std::string& error) {
  error = "settings reader not available";
  return std::nullopt;
}

}  // namespace velloran
