// The repairs and checks a new settings record from the page goes through before it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace velloran::commands {

inline constexpr std::string_view kNeedAbsoluteDir = "Pick an absolute download folder";
inline constexpr std::string_view kBadProxy = "Proxy must look like http://host:port or socks5://host:port";

// Whether the client can use `text` as a proxy address (a text without a scheme counts as http).
[[nodiscard]] bool usable_proxy_text(std::string_view text);

// Repairs `s` in place; returns the refusal sentence when it cannot be stored.
[[nodiscard]] std::optional<std::string> normalize_settings(Settings& s);

}  // namespace velloran::commands
