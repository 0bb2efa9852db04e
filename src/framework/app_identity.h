// The program's identity as the desktop sees it, and the page's address and content policy.
#pragma once

#include <string_view>

namespace velloran::framework {

inline constexpr std::string_view kProductName = "Velloran";
inline constexpr std::string_view kAppId = "com.velloran.desktop";
inline constexpr std::string_view kVersion = "1.0.1";

// The page is served from this scheme and host only: velloran://app/index.html
inline constexpr std::string_view kPageScheme = "velloran";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "velloran://app";

// The page's content-security policy. The page talks to the program through the web view's
// message handler, which needs no network origin, so connect-src stays at 'self'.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: https: http:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'; font-src 'self' data:";

}  // namespace velloran::framework
