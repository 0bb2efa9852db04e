// The signed update manifest: an envelope {"payload", "signature"} whose payload text, once its
// Ed25519 signature checks out against the built-in key, describes a release and its installer
// per platform. Nothing of a manifest is used before the signature has passed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velloran::updater {

struct PlatformAsset {
  std::string url;
  std::string sha256;
  bool operator==(const PlatformAsset&) const = default;
};

struct Release {
  std::string version;
  std::string notes;
  std::map<std::string, PlatformAsset> platforms;  // by key, byte-wise ascending
  std::optional<std::string> pubDate;
};

// The release, or the sentence that says why the manifest was refused.
using VerifiedRelease = std::variant<Release, std::string>;

// Checks `body` (the whole manifest) against the update domain and the verification key (standard
// Base64 of 32 bytes). Pure: no I/O.
[[nodiscard]] VerifiedRelease verify_manifest(std::string_view body, std::string_view domain,
                                              std::string_view key_base64);

// True when `host` is `domain` or one of its subdomains.
[[nodiscard]] bool on_update_domain(std::string_view host, std::string_view domain);

// True when version `candidate` is newer than `current`: numbers separated by "." or "-",
// leading lower-case "v"s dropped, a piece that is not a plain number counting as 0.
[[nodiscard]] bool compare_versions(std::string_view candidate, std::string_view current);

}  // namespace velloran::updater
