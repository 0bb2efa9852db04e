// The two homes of the password key: the Secret Service keyring and a key file. Internal to the
// platform layer; SecretStore picks between them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velloran::platform::detail {

using SecretKey = std::array<std::uint8_t, 32>;

// A fresh key from the system's random source, or nothing when it fails.
[[nodiscard]] std::optional<SecretKey> random_secret_key();

// Looks the key up in the user's keyring; with `create` an absent key is made and stored.
// Nothing with a reason when no Secret Service answers or it refuses.
[[nodiscard]] std::optional<SecretKey> keyring_key(bool create, std::string& error);

// Reads the key file; with `create` an absent file is made (0600, its folder 0700).
[[nodiscard]] std::optional<SecretKey> file_key(const std::filesystem::path& path, bool create, std::string& error);

}  // namespace velloran::platform::detail
