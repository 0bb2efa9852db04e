/*
 * Finds the authority part of the proxy address, cuts the login out of it, and fills the separate
 * login fields only when no user is set there.
 */
#include "settings/proxy_credentials.h"

#include <string_view>

#include "url/percent_encoding.h"

namespace velloran {
namespace {

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool move_proxy_credentials(Settings& settings) {
  const std::string_view text = settings.proxy;
  // The authority starts after "scheme://", or at the start of a bare "host:port".
  std::size_t start = 0;
  if (const auto sep = text.find("://"); sep != std::string_view::npos && sep > 0) {
    bool scheme = true;
    for (std::size_t i = 0; scheme && i < sep; ++i) scheme = is_scheme_char(text[i], i == 0);
    if (scheme) start = sep + 3;
  }
  const auto end = text.find_first_of("/?#", start);
  const auto authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" ends the login, so a password may itself hold a bare "@".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto info = authority.substr(0, at);
  if (settings.proxyUser.empty()) {
    // Split before decoding, so that an encoded "%3A" in the user name is not taken for the
    // separator.
    const auto colon = info.find(':');
    settings.proxyUser = url::percent_decode(info.substr(0, colon));
    settings.proxyPass = colon == std::string_view::npos ? std::string() : url::percent_decode(info.substr(colon + 1));
  }
  settings.proxy.erase(start, at + 1);
  return true;
}

}  // namespace velloran
