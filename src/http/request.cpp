/*
 * Builds the header list of a request and decides which of the download's headers may go to the
 * given URL. The origins of the URL and of the download's link are compared first, and credentials
 * are left out unless they match. Each header then passes one check for bytes that could break the
 * header block.
 */
#include "http/request.h"

#include "http/text.h"
#include "url/url.h"

namespace velloran {
namespace {

bool has_injection_byte(std::string_view text) {
  // The explicit length keeps the NUL in the set; without it the view would end before that byte.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? '?' : c;
  return out;
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto parsed = Url::parse(url);
  if (!parsed) return {};
  auto origin = parsed->origin();
  // Opaque origins are never equal to anything, not even to each other.
  return origin == "null" ? std::string() : origin;
}

HttpRequest request_headers(const RequestFields& fields, std::string_view url, std::optional<ByteRange> range,
                            std::string_view link) {
  HttpRequest request;
  request.url = std::string(url);
  const auto own = origin_of(url);
  // Two URLs without an origin both give an empty string, which must not count as a match.
  const bool same_origin = !own.empty() && own == origin_of(link);
  auto add = [&](std::string name, std::string value) {
    // Only the first bad header is reported, and it is still appended.
    if (request.refused.empty() && (has_injection_byte(name) || has_injection_byte(value)))
      request.refused = "Invalid request header \"" + printable(name) +
                        "\": header names and values may not contain line breaks or NUL characters";
    request.headers.emplace_back(std::move(name), std::move(value));
  };
  add("User-Agent", fields.user_agent);
  add("Accept", "*/*");
  add("Accept-Encoding", "identity");
  for (const auto& [name, value] : fields.headers) {
    if (name == "user-agent") continue;
    if (!same_origin && (name == "authorization" || name == "cookie")) continue;
    add(name, value);
  }
  if (fields.cookies && same_origin) add("Cookie", *fields.cookies);
  if (range) {
    // Both ends are inclusive: 0 and 499 give "bytes=0-499", which is 500 bytes.
    add("Range", range->end ? "bytes=" + std::to_string(range->start) + "-" + std::to_string(*range->end)
                            : "bytes=" + std::to_string(range->start) + "-");
  }
  return request;
}

}  // namespace velloran
