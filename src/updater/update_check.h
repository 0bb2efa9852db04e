// The update check: fetch the signed manifest, verify it, pick this platform's installer and
// compare the release with the running version. Each check builds its own client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "updater/build_settings.h"
#include "updater/fetch.h"
#include "updater/manifest.h"

namespace velloran::updater {

// The installer this program looks for in a manifest: its own Debian package.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A manifest is a few hundred bytes; anything near this size is not one, and is not held.
inline constexpr std::uint64_t kMaxManifestSize = 1024 * 1024;
inline constexpr std::string_view kManifestTooLarge = "The update manifest is larger than 1 MiB and was not read";

// The running version, as the program reports it everywhere.
[[nodiscard]] std::string_view current_version();

struct UpdateInfo {
  std::string current;
  std::optional<std::string> latest;  // null when the server has no manifest
  bool available = false;             // an installer for this platform, and a newer version
  std::optional<std::string> notes;
  std::optional<PlatformAsset> asset;
};

// {"current", "latest", "available", "notes", "asset": {"url", "sha256"} | null}, in that order.
[[nodiscard]] std::string serialize_update_info(const UpdateInfo& info);

// What one check or installation works with: its own client and the built-in values.
struct UpdateClient {
  std::shared_ptr<HttpClient> http;
  UpdateSettings settings;
  std::chrono::milliseconds total{20'000};  // per request, body included
};

// A client with `total` as its only limit and the user's proxy, or the client's error text when
// it cannot be built.
[[nodiscard]] std::variant<UpdateClient, std::string> build_update_client(const UpdateSettings& settings,
                                                                          std::chrono::milliseconds total,
                                                                          const UpdateProxy& proxy = {});

// The manifest's address: VELLORAN_UPDATE_URL when set (read anew each time, used as given),
// else https://<update domain>/desktop/latest.json.
[[nodiscard]] std::string manifest_address(const UpdateSettings& settings);

[[nodiscard]] asio::awaitable<std::variant<UpdateInfo, std::string>> fetch_update_info(const UpdateClient& client);

}  // namespace velloran::updater
