#include "http/request.h"

#include "http/text.h"

namespace velloran {
namespace {

bool has_injection_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? '?' : c;
  return out;
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  const auto scheme = ascii_lower(url.substr(0, sep));
  auto authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return {};
  std::string port_text(port);
  if (port_text.empty()) port_text = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (auto n = parse_u64(port_text)) port_text = std::to_string(*n);
  return scheme + "://" + ascii_lower(host) + ":" + port_text;
}

HttpRequest request_headers(const RequestFields& fields, std::string_view url, std::optional<ByteRange> range,
                            std::string_view link) {
  HttpRequest request;
  request.url = std::string(url);
  const auto own = origin_of(url);
  const bool same_origin = !own.empty() && own == origin_of(link);
  auto add = [&](std::string name, std::string value) {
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
    add("Range", range->end ? "bytes=" + std::to_string(range->start) + "-" + std::to_string(*range->end)
                            : "bytes=" + std::to_string(range->start) + "-");
  }
  return request;
}

}  // namespace velloran
