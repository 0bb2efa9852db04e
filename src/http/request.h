// Building the GET request of a download or probe: the headers in their fixed order, the byte
// range, and the rules that keep a download's own credentials on its own origin.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran {

// The part of a download's data that shapes its requests.
struct RequestFields {
  std::string user_agent;
  std::optional<std::string> cookies;
  // Lower-case header name to value, ordered by name.
  std::map<std::string, std::string> headers;
};

struct ByteRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;  // inclusive
};

// A request ready to send. `refused` holds the sentence for a request that must not be sent
// (a header that would inject further header lines); sending it fails with that text.
struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string refused;
  bool head = false;  // HEAD instead of GET: the answer's head only, no body
  // Off: a redirect comes back as the answer (a byte range must come from where it was asked).
  bool follow_redirects = true;
};

// Builds the request. `link` is the download's own address: its cookies and its authorization
// and cookie headers go only to that origin (scheme, host, port), never to an address the
// download was redirected to.
[[nodiscard]] HttpRequest request_headers(const RequestFields& fields, std::string_view url,
                                          std::optional<ByteRange> range, std::string_view link);

// The URL's origin as the URL standard serialises it; empty when it has none.
[[nodiscard]] std::string origin_of(std::string_view url);

}  // namespace velloran
