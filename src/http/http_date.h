// HTTP dates (Last-Modified, Date) as seconds since 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velloran {

// Parses an HTTP date (IMF-fixdate, RFC 850, asctime) to seconds since 1970.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace velloran
