// The values an update is checked against, fixed when the program is built (CMake cache
// variables VELLORAN_UPDATE_DOMAIN, VELLORAN_UPDATE_KEY, VELLORAN_UPDATE_CA_FILE).
#pragma once

#include <string>

namespace velloran::updater {

struct UpdateSettings {
  // Manifests and installers are published on this host or its subdomains.
  std::string domain;
  // The Ed25519 public key that signs manifests, as standard Base64 of its 32 bytes.
  std::string key_base64;
  // The only authorities trusted for update requests, in place of the system's store; empty for
  // the system's store.
  std::string ca_file;
};

[[nodiscard]] const UpdateSettings& built_in_update_settings();

}  // namespace velloran::updater
