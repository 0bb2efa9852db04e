// Installing an update: check the signed manifest again, stream the installer into the private
// temp folder while hashing it, keep it under its final name only when the digest matches, then
// stop the download manager, hand the package to the desktop's installer and end the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "updater/update_check.h"

namespace velloran::updater {

// The desktop picks the program that installs a package partly by this name.
inline constexpr std::string_view kInstallerName = "Velloran-update.deb";
inline constexpr std::string_view kPackageType = "application/vnd.debian.binary-package";
// An installer still on its way in; mkstemp replaces the six X.
inline constexpr std::string_view kPartialTemplate = "Velloran-update.XXXXXX";

inline constexpr std::string_view kLatestAlready = "You already have the latest version";
inline constexpr std::string_view kNoInstaller = "No program to install the update is set up on this desktop";
inline constexpr std::string_view kTooLarge = "The update is larger than 512 MiB and was not downloaded";
inline constexpr std::string_view kDigestMismatch = "Downloaded update does not match its signed hash - discarded";

struct InstallLimits {
  std::uint64_t max_size = 512ull * 1024 * 1024;
};

// What the installation needs of the program around it.
struct InstallHooks {
  // The private temp folder (the data folder's "temp").
  std::filesystem::path temp_dir;
  // Whether the desktop has a default program for Debian packages.
  std::function<bool()> has_package_handler;
  // Stops every transfer and saves the list.
  std::function<asio::awaitable<void>()> shutdown;
  // Starts the package installer with the verified file; the error sentence when it cannot.
  std::function<std::optional<std::string>(const std::filesystem::path&)> hand_over;
  // Asks the program to end with code 0.
  std::function<void()> exit;
};

// Removes the installer downloads an earlier run left in `temp_dir` when it ended during one (up
// to the size cap each). The verified package under kInstallerName stays: the desktop's
// installer may still be reading it while this program starts again.
void remove_interrupted_installer_downloads(const std::filesystem::path& temp_dir);

// The sentence of the failure, or nothing once the exit has been asked for.
[[nodiscard]] asio::awaitable<std::optional<std::string>> install_update(const UpdateClient& client,
                                                                         const InstallHooks& hooks,
                                                                         InstallLimits limits = {});

}  // namespace velloran::updater
