// Reading a server's first answer: the size of the file, whether it can be fetched in byte
// ranges, its name, type and validators; and the Content-Range parser the workers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran {

// Status line and headers of an answer, as received (the body is not part of it).
struct ResponseHead {
  std::uint16_t status = 0;
  std::string final_url;
  // Header names in lower case, values with surrounding blanks removed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, only when it is usable (tab or visible ASCII only).
  [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
};

struct ResponseProbe {
  std::optional<std::uint64_t> total;
  std::string final_url;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool resumable = false;
};

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};

[[nodiscard]] ResponseProbe probe_response(const ResponseHead& head);

// The body's length as the answer frames it: its Content-Length, unless a Transfer-Encoding
// frames the body (which then wins, as HTTP/1.1 says).
[[nodiscard]] std::optional<std::uint64_t> body_length(const ResponseHead& head);
// Two Content-Length headers with different values: the answer cannot be framed or trusted.
[[nodiscard]] bool has_conflicting_lengths(const ResponseHead& head);
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

// The name a Content-Disposition value gives, not yet made safe.
[[nodiscard]] std::optional<std::string> file_name_from_content_disposition(std::string_view value);

// The last non-empty path segment of a URL, percent-decoded, not yet made safe.
[[nodiscard]] std::optional<std::string> file_name_from_url(std::string_view url);

}  // namespace velloran
