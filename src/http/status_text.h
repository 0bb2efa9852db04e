// The status of an HTTP answer as the user reads it: "503 Service Unavailable".
#pragma once

#include <string>

namespace velloran {

// The code, a blank and the standard reason phrase, or "<unknown status code>" for a code
// without one.
[[nodiscard]] std::string http_status_text(unsigned status);

}  // namespace velloran
