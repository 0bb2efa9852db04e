#include "validate/format_selection.h"

#include "regex/regex.h"
#include "strings/white_space.h"

namespace velloran {
namespace {

const regex::Pattern& format_selection_pattern() {
  static const regex::Pattern pattern(R"re(^[A-Za-z0-9+/\[\]<>=!*.:_,\-]{1,200}$)re");
  return pattern;
}

}  // namespace

std::optional<std::string> accept_format_selection(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() == '-') {
    return std::nullopt;
  }
  regex::Search search(format_selection_pattern(), trimmed);
  if (!search.next()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace velloran
