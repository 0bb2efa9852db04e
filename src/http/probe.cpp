/*
 * Condenses the head of an answer into a ResponseProbe. The status decides which header gives the
 * size and whether ranges may be used; the name comes from Content-Disposition first, and from the
 * final URL when that yields none. A missing header leaves its field empty and does not fail the
 * probe.
 */
#include "http/probe.h"

#include "http/text.h"
#include "url/percent_encoding.h"
#include "url/url.h"

namespace velloran {

std::optional<std::string> file_name_from_content_disposition(std::string_view value) {
  if (!is_usable_header_value(value)) return std::nullopt;
  // Holds the last plain filename seen. It is returned only when no filename* decodes to a usable
  // name, whichever of the two comes first in the value.
  std::optional<std::string> found;
  std::size_t i = 0;
  while (i <= value.size()) {
    const auto end = value.find(';', i);
    const auto part = trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    // After the last part, i becomes size + 1 and ends the loop. An i equal to size is still
    // valid: it is the empty part behind a trailing semicolon.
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
      // "UTF-8''a%20b.txt" splits into three pieces, and the last decodes to "a b.txt". A text
      // with another number of pieces is decoded whole.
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
  // Decoding comes after the cut at the slash, so an encoded "%2F" does not split the segment but
  // ends up in the name as a slash.
  auto name = utf8_lossy(url::percent_decode(path.substr(last + 1)));
  if (name.empty()) return std::nullopt;
  return name;
}

ResponseProbe probe_response(const ResponseHead& head) { return probe_response(head, read_answer_head(head)); }

ResponseProbe probe_response(const ResponseHead& head, const AnswerHead& answer) {
  ResponseProbe probe;
  const auto& range = answer.range;
  const auto& length = answer.length;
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
