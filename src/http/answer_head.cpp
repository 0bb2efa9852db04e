#include "http/answer_head.h"

#include "http/text.h"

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

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes")) return std::nullopt;
  const auto rest = trim(value.substr(5));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || trim(rest.substr(0, slash)) != "*") return std::nullopt;
  return parse_u64(trim(rest.substr(slash + 1)));
}

namespace {

// Whether a Content-Encoding value names a coding other than identity ("gzip", "identity, br").
bool names_a_coding(std::string_view value) {
  std::size_t i = 0;
  while (i <= value.size()) {
    const auto comma = value.find(',', i);
    const auto token = trim(value.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    if (!token.empty() && !iequals(token, "identity")) return true;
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
  out.framed_by_coding = head.header("transfer-encoding").has_value();
  if (!out.framed_by_coding) {
    if (auto value = head.header("content-length")) out.length = parse_u64(*value);
    // A body framed by its transfer coding has no length to disagree about.
    std::optional<std::string_view> first;
    for (const auto& [name, value] : head.headers) {
      if (name != "content-length") continue;
      if (!first) first = value;
      else if (*first != value) out.two_lengths = true;
    }
  }
  if (auto value = head.header("content-encoding")) out.encoded = names_a_coding(*value);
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
