// The two written forms of Settings: the compact answer of the settings commands (passwords in
// the clear) and the indented text of settings.json (passwords protected).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/secret_store.h"
#include "settings/settings.h"

namespace velloran {

// The answer form: one compact JSON object, every key in declared order, passwords in the clear,
// a ratio that is not finite written as null.
[[nodiscard]] std::string serialize_settings(const Settings& settings);

// The file form of a record whose passwords already hold their stored, protected form (see
// protect_passwords): indented by two spaces, no line break at the end. A ratio that is not
// finite is written as the nearest finite value (0 for not-a-number) so the file reads back.
[[nodiscard]] std::string settings_file_text(const Settings& protected_copy);

// How protect_passwords treats the keyring.
struct PasswordSealing {
  // Stored forms still waiting for the keyring's key: an empty password of the same place (the
  // proxy with the same mode, address and user, or the login with the same site and user) is
  // written as its waiting form.
  const WaitingPasswords* waiting = nullptr;
  // A password whose keyring key is still being fetched: left out (held back) or sealed with the
  // key file at once.
  platform::WhileFetching while_fetching = platform::WhileFetching::hold;
};

// Replaces each password of `copy` by its protected form; an empty password stays empty (or
// takes its waiting form). One that cannot be protected takes the waiting form of its place, else
// the protected value the current file holds for it (the proxy password of the same mode, proxy
// and user, or the login with the same site and user), else it is left empty: a password is never written in the clear.
// `current_file` is asked at most once, and only on such a failure. True when a password was held
// back because the keyring's key is still being fetched.
bool protect_passwords(Settings& copy, platform::SecretStore& secrets,
                       const std::function<std::optional<Settings>()>& current_file, PasswordSealing sealing = {});

}  // namespace velloran
