// The readers of the Settings record and its parts, over JSON text (settings files) and over
// parsed JSON values (the settings command's argument). Both apply the same member rules.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.h"
#include "json/text_source.h"
#include "json/value_source.h"
#include "settings/settings.h"

namespace velloran {

// One Schedule at the reader's position (object with all five keys, or an array of five).
// They throw json::ReadError, ending the reading of the whole text or value.
[[nodiscard]] Schedule deserialize_schedule(json::TextSource& in);
[[nodiscard]] Schedule schedule_from_value(json::ValueSource& in);

// The siteLogins list at the reader's position.
[[nodiscard]] std::vector<SiteLogin> deserialize_site_logins(json::TextSource& in);
[[nodiscard]] std::vector<SiteLogin> site_logins_from_value(json::ValueSource& in);

// The whole record from settings-file text, passwords left exactly as the text holds them.
[[nodiscard]] json::Result<Settings> read_settings_text(std::string_view text);

// The whole record from a parsed value; errors carry no line or column.
[[nodiscard]] json::Result<Settings> read_settings_value(const nlohmann::json& value);

}  // namespace velloran
