// The settings command's argument read into a Settings record.
#pragma once

#include <nlohmann/json.hpp>

#include "json/error.h"
#include "settings/settings.h"

namespace velloran {

// Reads the member "settings" of one set_settings call's arguments, as the page's bridge
// parsed them (a binary value stands for a call that carried raw bytes instead of JSON). Keys
// the value lacks take their defaults; passwords are taken as they come, in the clear. The
// error's message is the complete failure text the command answers with.
[[nodiscard]] json::Result<Settings> settings_from_value(const nlohmann::json& args);

}  // namespace velloran
