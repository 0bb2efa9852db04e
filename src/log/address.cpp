#include "log/address.h"

namespace velloran::log {
namespace {

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority begins ("scheme://" just before it), or npos.
std::size_t authority_start(std::string_view s) {
  const auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  for (std::size_t i = 0; i < sep; ++i)
    if (!is_scheme_char(s[i], i == 0)) return std::string_view::npos;
  return sep + 3;
}

}  // namespace

std::string loggable_address(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  std::string_view rest = address;
  if (const auto start = authority_start(rest); start != std::string_view::npos) {
    out.append(rest.substr(0, start));
    rest.remove_prefix(start);
    // The user information ends at the authority's last "@"; a backslash ends the authority
    // as a slash does in the addresses we accept.
    const auto end = rest.find_first_of("/\\?#");
    const auto authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  const auto fragment = rest.find('#');
  const auto query = rest.substr(0, fragment).find('?');
  if (query == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, query));
  out.append("?\xE2\x80\xA6");
  if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
  return out;
}

}  // namespace velloran::log
