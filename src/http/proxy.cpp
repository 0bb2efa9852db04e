/*
 * Works out the proxy address and decides which hosts go around it. system_proxy picks a text by
 * mode, from the settings, the environment or the desktop, and adds the login; curl_proxy parses
 * that text and pairs it with the normalized bypass list. bypasses applies such a list to a single
 * host. A text that does not parse ends as no proxy in curl_proxy, not as an error.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "http/text.h"
#include "settings/settings.h"

namespace velloran {
namespace {

// parse_proxy_url refuses every scheme outside this list. It compares after lower-casing, so
// entries must be lower case.
constexpr std::array<std::string_view, 6> proxy_schemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string with_credentials(const std::string& url, const ProxySettings& settings) {
  // Without a user in the settings the address stays as written, with any login it carries itself.
  // Otherwise the login from the settings replaces that one.
  if (settings.user.empty()) return url;
  auto parsed = parse_proxy_url(url);
  // A bare host:port is an http proxy and gets the credentials like any other address.
  if (!parsed) return url;
  // Encoding keeps a ':' or '@' in the login from being taken for a separator when curl_proxy
  // parses the finished text again.
  parsed->user = percent_encode_user_info(settings.user);
  parsed->password = percent_encode_user_info(settings.password);
  parsed->has_user_info = true;
  return parsed->to_string();
}

// The desktop's value in the form the old registry held it: strip repeated scheme prefixes.
std::string strip_http_prefixes(std::string value) {
  value = std::string(trim(value));
  while (value.starts_with("http://")) value.erase(0, 7);
  while (value.starts_with("https://")) value.erase(0, 8);
  return value;
}

}  // namespace

std::string percent_encode_user_info(std::string_view text) {
  static constexpr std::string_view encode = " \"#<>?`{}/:;=@[\\]^|";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The unsigned char matters: each byte of a non-ASCII character is above 0x7E and gets
    // encoded, and the shift below stays a valid index. '@' is 0x40, so it becomes "%40".
    if (c < 0x21 || c > 0x7E || encode.find(static_cast<char>(c)) != std::string_view::npos || c == '%') {
      // '%' is encoded too, so that a password holding it reaches the proxy unchanged.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ProxyUrl::to_string() const {
  std::string out = scheme + "://";
  if (has_user_info) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  // The port is written even when it is the scheme's default, so the reader of this text need not
  // know the defaults.
  out += ":" + std::to_string(port);
  return out;
}

std::optional<ProxyUrl> parse_proxy_url(std::string_view input) {
  std::string_view text = trim(input);
  if (text.empty()) return std::nullopt;
  std::string owned;
  auto sep = text.find("://");
  bool scheme_ok = sep != std::string_view::npos && sep > 0;
  for (std::size_t i = 0; scheme_ok && i < sep; ++i) scheme_ok = is_scheme_char(text[i], i == 0);
  if (!scheme_ok) {
    owned = "http://" + std::string(text);
    text = owned;
    sep = 4;
  }
  ProxyUrl url;
  url.scheme = ascii_lower(text.substr(0, sep));
  bool known = false;
  for (auto s : proxy_schemes) known = known || url.scheme == s;
  if (!known) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // The path goes before the search for '@', so that an '@' in a path is not read as the end of a
  // login.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the login and the first ':' inside it ends the user name, so "u:p@q@host"
  // gives user "u", password "p@q" and host "host".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const auto info = rest.substr(0, at);
    const auto colon = info.find(':');
    url.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(info.substr(colon + 1));
    url.has_user_info = true;
    rest = rest.substr(at + 1);
  }
  std::string_view port_text;
  // The brackets shield the colons of an IPv6 address: "[::1]:8080" gives host "[::1]" and port
  // 8080. Without brackets the first colon ends the host, so a bare "::1" has an empty host and is
  // refused below.
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = rest.find(':');
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (url.host.empty() || url.host.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  if (port_text.empty()) {
    url.port = url.scheme.starts_with("socks") ? 1080 : url.scheme == "https" ? 443 : 80;
  } else {
    // The number is read into a wider type so that one too large is noticed before the cast; 70000
    // would otherwise turn into port 4464.
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

std::vector<std::string> split_bypass_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto end = text.find_first_of(" \t\r\n,;", i);
    const auto piece = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

BypassList normalize_bypass_list(std::string_view text) {
  BypassList out;
  for (auto entry : split_bypass_list(text)) {
    if (entry == "*") {
      // When everything is set the host list is empty, so callers must test the flag before they
      // read the hosts.
      out.everything = true;
      out.hosts.clear();
      return out;
    }
    if (entry.starts_with("*.")) entry.erase(0, 2);
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    // bypasses lower-cases the host but not the entries, so it relies on this step for names to
    // match.
    entry = ascii_lower(entry);
    if (std::find(out.hosts.begin(), out.hosts.end(), entry) == out.hosts.end()) out.hosts.push_back(std::move(entry));
  }
  return out;
}

namespace {

// An address of one family inside `entry` ("10.0.0.0/8", or an address alone for that address).
bool address_in(int family, const unsigned char* address, std::size_t size, std::string_view entry) {
  std::string network(entry);
  // An entry without a slash must match in all bits of the address.
  std::size_t bits = size * 8;
  if (const auto slash = network.find('/'); slash != std::string::npos) {
    const auto digits = std::string_view(network).substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (error != std::errc() || end != digits.data() + digits.size() || bits > size * 8) return false;
    // "/0" is read as the address alone, as curl reads it.
    if (bits == 0) bits = size * 8;
    network.resize(slash);
  }
  unsigned char net[16];
  // An entry of the other address family, or a host name, does not parse here and so does not
  // match.
  if (::inet_pton(family, network.c_str(), net) != 1) return false;
  const std::size_t whole = bits / 8;
  if (std::memcmp(address, net, whole) != 0) return false;
  // This return also keeps the index below in bounds: for a full-length prefix, whole equals the
  // size of the address.
  if (bits % 8 == 0) return true;
  // A /20 compares two whole bytes, then the third under the mask 0xF0: 31 matches a network byte
  // of 16, and 32 does not.
  const auto mask = static_cast<unsigned char>(0xFF << (8 - bits % 8));
  return (address[whole] & mask) == (net[whole] & mask);
}

}  // namespace

bool bypasses(const BypassList& list, std::string_view host) {
  if (list.everything) return true;
  std::string name = ascii_lower(std::string(host));
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  while (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  unsigned char address[16];
  const int family = ::inet_pton(AF_INET, name.c_str(), address) == 1    ? AF_INET
                     : ::inet_pton(AF_INET6, name.c_str(), address) == 1 ? AF_INET6
                                                                         : 0;
  for (std::string_view entry : list.hosts) {
    // A host that is an address is compared only by its bits; the name rules below are not tried
    // on it, so an address cannot match as the tail of a name.
    if (family != 0) {
      if (address_in(family, address, family == AF_INET ? 4 : 16, entry)) return true;
      continue;
    }
    while (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The character before the match must be a dot: entry "example.com" covers "cdn.example.com"
    // but not "badexample.com".
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

CurlProxy curl_proxy(std::string_view proxy_text, std::string_view bypass) {
  CurlProxy out;
  // A text that cannot be made into a proxy address means no proxy; the environment is never
  // consulted instead.
  if (trim(proxy_text).empty()) return out;
  const auto url = parse_proxy_url(proxy_text);
  if (!url) return out;
  const auto list = normalize_bypass_list(bypass);
  // An empty proxy stands for a direct connection, so there is no need to hand a "*" on in
  // no_proxy.
  if (list.everything) return out;
  out.proxy = url->to_string();
  for (const auto& host : list.hosts) {
    if (!out.no_proxy.empty()) out.no_proxy += ",";
    out.no_proxy += host;
  }
  return out;
}

CurlProxy curl_proxy(const Settings& settings) { return curl_proxy(system_proxy(settings), settings.proxyBypass); }

std::string system_proxy(const ProxySettings& settings, const SystemProxySource& source) {
  const auto manual = std::string(trim(settings.proxy));
  // An empty mode counts as manual. A blank manual address means no proxy, and the environment is
  // not looked at.
  if (settings.mode.empty() || settings.mode == "manual") {
    if (manual.empty()) return {};
    return with_credentials(manual, settings);
  }
  if (settings.mode != "system") return {};
  // The environment first, as command-line tools do, then the desktop's settings.
  std::string found;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    // Either lookup may be left unset in the source, and calling an empty std::function would
    // throw.
    if (!source.env) break;
    // A variable that is set but blank is passed over, and the search goes on with the next name.
    if (auto value = source.env(name); value && !trim(*value).empty()) {
      found = std::string(trim(*value));
      break;
    }
  }
  if (found.empty() && source.desktop) {
    if (auto value = source.desktop()) {
      // The desktop names the scheme itself; only its socks entry is not http.
      std::string text = *value;
      if (text.starts_with("socks5://")) {
        const auto rest = strip_http_prefixes(text.substr(9));
        if (!rest.empty()) found = "socks5://" + rest;
      } else {
        const auto rest = strip_http_prefixes(text);
        if (!rest.empty()) found = "http://" + rest;
      }
    }
  }
  if (found.empty()) return {};
  // The login from the settings applies to a proxy found in the environment or on the desktop as
  // well.
  return with_credentials(found, settings);
}

std::string system_proxy(const ProxySettings& settings) { return system_proxy(settings, live_system_proxy_source()); }

std::string system_proxy(const Settings& settings) {
  // The values are matched to the fields by position, so this order must follow the declaration of
  // ProxySettings.
  return system_proxy(ProxySettings{settings.proxyMode, settings.proxy, settings.proxyUser, settings.proxyPass});
}

}  // namespace velloran
