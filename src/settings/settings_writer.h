// The two written forms of Settings: the compact answer of the settings commands (passwords in
// the clear) and the indented text of settings.json (passwords protected).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace velloran {

// The answer form: one compact JSON object, every key in declared order, passwords in the clear,
// a ratio that is not finite written as null.
[[nodiscard]] std::string serialize_settings(const Settings& settings);

// The file form of a record whose passwords already hold their stored, protected form (see
// protect_passwords): indented by two spaces, no line break at the end. A ratio that is not
// finite is written as the nearest finite value (0 for not-a-number) so the file reads back.
[[nodiscard]] std::string settings_file_text(const Settings& protected_copy);

// Replaces each password of `copy` by its protected form; an empty password stays empty. One
// that cannot be protected takes the protected value the current file holds for it (the proxy
// password, or the login with the same site and user), else it is left empty: a password is
// never written in the clear. `current_file` is asked at most once, and only on such a failure.
void protect_passwords(Settings& copy, platform::SecretStore& secrets,
                       const std::function<std::optional<Settings>()>& current_file);

}  // namespace velloran
