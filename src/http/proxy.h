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

// The bypass entries in one form for every client: "*" alone bypasses every host; "*.example.com"
// and ".example.com" are "example.com" (which covers its sub-domains); "[::1]" is "::1". Address
// ranges ("192.168.1.0/24") stay as written.
struct BypassList {
  bool everything = false;
  std::vector<std::string> hosts;
};
[[nodiscard]] BypassList normalize_bypass_list(std::string_view text);
// True when a request to `host` (a link's host name; an IPv6 address with or without its
// brackets) goes around the proxy by `list`, as curl decides it: a name matches an entry that is
// the name or a domain above it, an address one that is the same address or a range holding it.
[[nodiscard]] bool bypasses(const BypassList& list, std::string_view host);

// The proxy and the bypass list as curl takes them (CURLOPT_PROXY, CURLOPT_NOPROXY): no proxy
// when the text cannot be made into one or the list bypasses everything.
struct CurlProxy {
  std::string proxy;
  std::string no_proxy;
};
[[nodiscard]] CurlProxy curl_proxy(std::string_view proxy_text, std::string_view bypass);
// The proxy of these settings for curl.
[[nodiscard]] CurlProxy curl_proxy(const Settings& settings);

// The sentence for a proxy that refused the login (HTTP 407, a refused CONNECT, a SOCKS5
// server that rejected the user name or password). Retrying with the same login cannot help.
inline constexpr std::string_view kProxyLoginRefused =
    "The proxy refused the user name or password. Check them in Settings \u2192 Network.";

// Percent-encodes a user name or password for the user-info part of a URL.
[[nodiscard]] std::string percent_encode_user_info(std::string_view text);

}  // namespace velloran
