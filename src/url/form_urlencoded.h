// Reading application/x-www-form-urlencoded text (query strings and form bodies).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::url {

// Splits on '&', then each item at its first '='; '+' means space and %XX escapes are
// decoded. Names and values come out as UTF-8, with U+FFFD for ill-formed bytes. Empty
// items are skipped; duplicates keep their order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(
    std::string_view input);

}  // namespace velloran::url
