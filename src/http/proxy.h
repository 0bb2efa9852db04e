// Which proxy the HTTP client uses: the proxy text from the settings (or the desktop's own proxy
// settings in "system" mode), proxy URL parsing, and the bypass list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran {

struct Settings;

// The settings keys that decide the proxy.
struct ProxySettings {
  std::string mode;  // "system", "manual", "off" or empty
  std::string proxy;
  std::string user;
  std::string password;
};

// Where "system" mode looks: an environment lookup and the desktop's proxy settings. Injected so
// tests can describe a desktop without touching the real one.
struct SystemProxySource {
  std::function<std::optional<std::string>(const char* name)> env;
  // The desktop's configured proxy as "scheme://host:port", or nothing.
  std::function<std::optional<std::string>()> desktop;
};

// The real environment and GSettings (org.gnome.system.proxy).
[[nodiscard]] SystemProxySource live_system_proxy_source();

// The proxy URL text to use, or an empty text for no proxy. Never fails.
[[nodiscard]] std::string system_proxy(const ProxySettings& settings, const SystemProxySource& source);
[[nodiscard]] std::string system_proxy(const ProxySettings& settings);
[[nodiscard]] std::string system_proxy(const Settings& settings);

// A proxy address the client can use.
struct ProxyUrl {
  std::string scheme;  // http, https, socks4, socks4a, socks5, socks5h
  std::string user;    // percent-encoded as written
  std::string password;
  bool has_user_info = false;
  std::string host;    // IPv6 addresses keep their brackets
  std::uint16_t port = 0;

  // scheme://[user-info@]host:port
  [[nodiscard]] std::string to_string() const;
};

// Parses a proxy text; a text without a scheme is read as an http proxy. Nothing when the text
// cannot be made into a proxy address.
[[nodiscard]] std::optional<ProxyUrl> parse_proxy_url(std::string_view text);

// The bypass text split at blanks, commas and semicolons, without empty pieces.
[[nodiscard]] std::vector<std::string> split_bypass_list(std::string_view text);

// Percent-encodes a user name or password for the user-info part of a URL.
[[nodiscard]] std::string percent_encode_user_info(std::string_view text);

}  // namespace velloran
