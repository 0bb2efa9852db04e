#include "batch/range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "log/log.h"
#include "regex/regex.h"

namespace velloran {
namespace {

// Group 1-3: from, to, optional step of a numeric range; group 4-5: first and last letter.
// `\d` is any Unicode decimal digit, so that a range written with other digits is found and
// then refused as a bad number instead of passing as literal text.
const regex::Pattern& range_pattern() {
  static const regex::Pattern pattern(
      R"re(\[(\d+)-(\d+)(?::(\d+))?\]|\[([a-zA-Z])-([a-zA-Z])\])re");
  return pattern;
}

// An unsigned 64-bit decimal of ASCII digits; leading zeros do not count against the range.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  for (const char ch : text) {
    if (ch < '0' || ch > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string BatchRange::item(std::uint64_t k) const {
  std::string out = prefix;
  switch (kind) {
    case Kind::Literal:
      return out;
    case Kind::Letters:
      out.push_back(static_cast<char>(first + k));
      break;
    case Kind::Numbers: {
      const std::string digits = std::to_string(first + k * step);
      if (digits.size() < width) {
        out.append(width - digits.size(), '0');
      }
      out += digits;
      break;
    }
  }
  out += suffix;
  return out;
}

std::size_t BatchRange::item_size(std::uint64_t k) const {
  switch (kind) {
    case Kind::Literal:
      return prefix.size();
    case Kind::Letters:
      return prefix.size() + 1 + suffix.size();
    case Kind::Numbers:
      return prefix.size() + std::max(width, std::to_string(first + k * step).size()) +
             suffix.size();
  }
  return 0;
}

std::variant<BatchRange, std::string> find_batch_range(std::string_view pattern) {
  regex::Search search(range_pattern(), pattern);
  BatchRange range;
  if (!search.next()) {
    if (search.gave_up()) {
      log::get("velloran_lib::batch")->warn("batch pattern search gave up: too long or too complex");
      return std::string("Pattern is too complex");
    }
    range.prefix = pattern;
    return range;
  }
  const auto whole = *search.group(0);
  range.prefix = pattern.substr(0, whole.begin);
  range.suffix = pattern.substr(whole.end);

  if (search.group(1) && search.group(2)) {
    const auto from = parse_number(search.group_text(1));
    const auto to = parse_number(search.group_text(2));
    if (!from || !to) {
      return std::string("bad number");
    }
    std::uint64_t step = 1;
    if (search.group(3)) {
      // A step that does not parse, or a zero step, quietly means 1.
      step = parse_number(search.group_text(3)).value_or(1);
      if (step == 0) {
        step = 1;
      }
    }
    if (*to < *from) {
      return std::string("Range end is smaller than start");
    }
    // Compared before adding one, so that 0..2^64-1 cannot wrap around to a count of zero.
    if ((*to - *from) / step >= max_batch_items) {
      return "Too many items (max " + std::to_string(max_batch_items) + ")";
    }
    range.kind = BatchRange::Kind::Numbers;
    range.first = *from;
    range.step = step;
    range.count = (*to - *from) / step + 1;
    // The digits parsed as ASCII, so bytes are characters here.
    range.width = search.group_text(1).size();
    return range;
  }

  const auto first = static_cast<unsigned char>(search.group_text(4).front());
  const auto last = static_cast<unsigned char>(search.group_text(5).front());
  if (last < first) {
    return std::string("Range end is smaller than start");
  }
  range.kind = BatchRange::Kind::Letters;
  range.first = first;
  range.count = static_cast<std::uint64_t>(last - first) + 1;
  return range;
}

}  // namespace velloran
