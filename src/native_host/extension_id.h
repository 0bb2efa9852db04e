// Who the program talks to in the browser: the published identifiers of our own extension, and
// the one origin test that host mode, the bridge server and the registration all apply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velloran {

// The Chromium-family extension (Chrome, Edge, Brave, Chromium); 32 letters a..p.
inline constexpr std::string_view kChromiumExtensionId = "bpeapjnkkjnajpbbnmjjeebjcpgkdgpc";
// The Firefox extension; the browser passes it as an argument when it starts the host.
inline constexpr std::string_view kFirefoxExtensionId = "velloran@extension.velloran";

// The Chromium extensions this build accepts: ours and, in builds made with the test suites, the
// test extension of tests/extension (so a test browser can load it unpacked).
[[nodiscard]] const std::vector<std::string_view>& accepted_chromium_ids();

// Trims Unicode white space at both ends, then accepts exactly the Firefox identifier or
// "chrome-extension://<id>" with or without the final "/" for an accepted id. Case-sensitive.
[[nodiscard]] bool is_allowed_origin(std::string_view origin);

}  // namespace velloran
