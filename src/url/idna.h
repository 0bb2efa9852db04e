// Domain names to their ASCII form (UTS #46 processing through ICU), as URL hosts need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran::url {

// Maps a domain (UTF-8) to lower-case ASCII with Punycode labels. An all-ASCII domain is
// only lower-cased. Hyphen placement and DNS length limits are not enforced, since hosts on
// the web break both; a domain that fails mapping, Punycode, Bidi or joiner rules, or that
// maps to the empty string, gives nullopt.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace velloran::url
