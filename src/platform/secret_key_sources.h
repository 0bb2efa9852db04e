// The key file, the second home of the password key beside the keyring (system_keyring in
// secret_store.h). Internal to the platform layer; SecretStore picks between them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace velloran::platform::detail {

using SecretKey = PasswordKey;

// A fresh key from the system's random source, or nothing when it fails.
[[nodiscard]] std::optional<SecretKey> random_secret_key();

// Reads the key file; with `create` an absent file is made (0600, its folder 0700).
[[nodiscard]] std::optional<SecretKey> file_key(const std::filesystem::path& path, bool create, std::string& error);

}  // namespace velloran::platform::detail
