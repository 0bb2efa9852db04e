#include "http/answer_head.h"

#include "http/text.h"

namespace velloran {

std::optional<std::string> ResponseHead::header(std::string_view lower_name) const {
  std::optional<std::string> out;
  std::optional<std::string_view> only;  // the one value every line so far has held
  bool one_value = true;
  for (const auto& [name, value] : headers) {
    if (name != lower_name) continue;
    if (!is_usable_header_value(value)) return std::nullopt;
    if (!out) {
      out = value;
      only = value;
      continue;
    }
    one_value = one_value && *only == value;
    *out += ", ";
    *out += value;
  }
  if (out && one_value) return std::string(*only);
  return out;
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

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes")) return std::nullopt;
  const auto rest = trim(value.substr(5));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || trim(rest.substr(0, slash)) != "*") return std::nullopt;
  return parse_u64(trim(rest.substr(slash + 1)));
}

namespace {

// Whether a list of codings names one other than identity and `framing` ("gzip", "identity, br",
// "gzip, chunked").
bool names_a_coding(std::string_view value, std::string_view framing = {}) {
  std::size_t i = 0;
  while (i <= value.size()) {
    const auto comma = value.find(',', i);
    auto token = trim(value.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    // A coding may carry parameters ("gzip;q=1" is not sent, but costs nothing to read).
    token = trim(token.substr(0, token.find(';')));
    if (!token.empty() && !iequals(token, "identity") && (framing.empty() || !iequals(token, framing))) return true;
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return false;
}

}  // namespace

AnswerHead read_answer_head(const ResponseHead& head) {
  AnswerHead out;
  out.status = head.status;
  if (auto value = head.header("content-range")) {
    out.range = parse_content_range(*value);
    if (!out.range) out.unsatisfied_total = parse_unsatisfied_range(*value);
  }
  const auto transfer_coding = head.header("transfer-encoding");
  out.framed_by_coding = transfer_coding.has_value();
  out.transfer_coded = transfer_coding && names_a_coding(*transfer_coding, "chunked");
  if (!out.framed_by_coding) {
    // A body framed by its transfer coding has no length to disagree about. The length is read
    // line by line: one line repeated is that length, two that differ are two lengths.
    std::optional<std::string_view> first;
    for (const auto& [name, value] : head.headers) {
      if (name != "content-length") continue;
      if (!first) first = value;
      else if (*first != value) out.two_lengths = true;
    }
    if (first && is_usable_header_value(*first)) out.length = parse_u64(*first);
  }
  const auto content_coding = head.header("content-encoding");
  out.encoded = out.transfer_coded || (content_coding && names_a_coding(*content_coding));
  return out;
}

std::optional<std::uint64_t> AnswerHead::span() const {
  if (!range || range->start > range->end || range->end >= max_file_length) return std::nullopt;
  if (range->total && range->end >= *range->total) return std::nullopt;
  return range->end - range->start + 1;
}

bool AnswerHead::placeable() const {
  const auto bytes = span();
  return bytes && (!length || *length == *bytes);
}

}  // namespace velloran
