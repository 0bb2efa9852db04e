// The page's files packed into the program, and how an address of the page's scheme finds one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velloran::framework {

struct PackedAsset {
  std::string_view path;  // relative to the page root, "index.html", "assets/app.js"
  std::span<const unsigned char> bytes;
};

// Every packed file (generated at build time).
[[nodiscard]] std::span<const PackedAsset> packed_assets();

// The asset path that an address of the page's scheme names: "velloran://app/" and
// "velloran://app/index.html#done?id=1" give "index.html"; "velloran://app/a/b.js?x" gives
// "a/b.js". Nothing for another scheme or host, or a path that climbs out of the root or carries
// a bad escape.
[[nodiscard]] std::optional<std::string> asset_path_for_uri(std::string_view uri);

// The packed file with that path, if any.
[[nodiscard]] const PackedAsset* find_asset(std::string_view path);

// The content type to serve a file with, by its extension ("application/octet-stream" otherwise).
// A bare type without parameters: the web view checks style sheets and module scripts against it
// and does not accept a type with a charset appended; text is UTF-8 by the page's own rules.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

}  // namespace velloran::framework
