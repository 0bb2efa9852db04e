// Reading a server's first answer: the size of the file, whether it can be fetched in byte
// ranges, its name, type and validators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer_head.h"

namespace velloran {

struct ResponseProbe {
  std::optional<std::uint64_t> total;
  std::string final_url;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool resumable = false;
};

[[nodiscard]] ResponseProbe probe_response(const ResponseHead& head);
// The same from the answer's head as already read.
[[nodiscard]] ResponseProbe probe_response(const ResponseHead& head, const AnswerHead& answer);

// The name a Content-Disposition value gives, not yet made safe.
[[nodiscard]] std::optional<std::string> file_name_from_content_disposition(std::string_view value);

// The last non-empty path segment of a URL, percent-decoded, not yet made safe.
[[nodiscard]] std::optional<std::string> file_name_from_url(std::string_view url);

}  // namespace velloran
