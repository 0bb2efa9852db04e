#include "http/probe.h"

#include "http/text.h"
#include "url/percent_encoding.h"
#include "url/url.h"

namespace velloran {

std::optional<std::string> ResponseHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) {
      if (!is_usable_header_value(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (value.size() < 5 || !value.starts_with("bytes")) return std::nullopt;
  const auto rest = trim(value.substr(5));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = rest.substr(0, slash);
  const auto total_text = trim(rest.substr(slash + 1));
  ContentRange out;
  if (total_text != "*") out.total = parse_u64(total_text);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_u64(trim(range.substr(0, dash)));
  const auto end = parse_u64(trim(range.substr(dash + 1)));
  if (!start || !end) return std::nullopt;
  out.start = *start;
  out.end = *end;
  return out;
}

std::optional<std::string> file_name_from_content_disposition(std::string_view value) {
  if (!is_usable_header_value(value)) return std::nullopt;
  std::optional<std::string> found;
  std::size_t i = 0;
  while (i <= value.size()) {
    const auto end = value.find(';', i);
    const auto part = trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? value.size() + 1 : end + 1;
    if (part.empty()) continue;
    auto unquote = [](std::string_view text) {
      text = trim(text);
      while (text.starts_with('"')) text.remove_prefix(1);
      while (text.ends_with('"')) text.remove_suffix(1);
      return text;
    };
    if (istarts_with(part, "filename*=")) {
      auto text = unquote(part.substr(10));
      // charset'language'value; the charset is not consulted, the bytes must be UTF-8.
      std::vector<std::string_view> pieces;
      for (std::size_t p = 0;;) {
        const auto q = text.find('\'', p);
        pieces.push_back(text.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
        if (q == std::string_view::npos) break;
        p = q + 1;
      }
      const auto encoded = pieces.size() == 3 ? pieces[2] : text;
      auto decoded = url::percent_decode(encoded);
      if (!decoded.empty() && is_valid_utf8(decoded)) return decoded;
    } else if (istarts_with(part, "filename=")) {
      const auto text = unquote(part.substr(9));
      if (!text.empty()) found = std::string(text);
    }
  }
  return found;
}

std::optional<std::string> file_name_from_url(std::string_view url) {
  const auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  const std::string owned = parsed->has_opaque_path() ? std::string() : parsed->pathname();
  std::string_view path = owned;
  if (path.empty() || !path.starts_with('/')) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  auto name = utf8_lossy(url::percent_decode(path.substr(last + 1)));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::uint64_t> body_length(const ResponseHead& head) {
  if (head.header("transfer-encoding")) return std::nullopt;
  if (auto value = head.header("content-length")) return parse_u64(*value);
  return std::nullopt;
}

bool has_conflicting_lengths(const ResponseHead& head) {
  // A body framed by its transfer coding has no length to disagree about.
  if (head.header("transfer-encoding")) return false;
  std::optional<std::string_view> first;
  for (const auto& [name, value] : head.headers) {
    if (name != "content-length") continue;
    if (!first) first = value;
    else if (*first != value) return true;
  }
  return false;
}

ResponseProbe probe_response(const ResponseHead& head) {
  ResponseProbe probe;
  std::optional<ContentRange> range;
  if (auto value = head.header("content-range")) range = parse_content_range(*value);
  const auto length = body_length(head);
  if (head.status == 200) {
    probe.total = length;
    const auto ranges = head.header("accept-ranges");
    probe.resumable = ranges && ranges->find("bytes") != std::string::npos && length.has_value();
  } else if (head.status == 206 && range) {
    probe.total = range->total;
    probe.resumable = range->total.has_value();
  } else {
    probe.total = length;
  }
  const auto final_url = Url::parse(head.final_url);
  probe.final_url = final_url ? final_url->href() : head.final_url;
  if (auto cd = head.header("content-disposition")) probe.file_name = file_name_from_content_disposition(*cd);
  if (!probe.file_name) probe.file_name = file_name_from_url(head.final_url);
  probe.content_type = head.header("content-type");
  probe.etag = head.header("etag");
  probe.last_modified = head.header("last-modified");
  return probe;
}

}  // namespace velloran
