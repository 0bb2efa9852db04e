#include "batch/find_links.h"

#include <unordered_set>

#include "log/log.h"
#include "regex/regex.h"

namespace velloran {
namespace {

const regex::Pattern& link_pattern() {
  static const regex::Pattern pattern(
      R"re((?i)\b(?:https?://[^\s<>"'`]+|magnet:\?[^\s<>"'`]+))re");
  return pattern;
}

// A link at the end of a sentence or in parentheses carries the sentence's punctuation.
std::string_view trim_trailing_punctuation(std::string_view link) {
  while (!link.empty() && (link.back() == '.' || link.back() == ',' || link.back() == ')' ||
                           link.back() == ';')) {
    link.remove_suffix(1);
  }
  return link;
}

}  // namespace

std::vector<std::string> find_links(std::string_view text) {
  std::vector<std::string> links;
  std::unordered_set<std::string_view> seen;
  regex::Search search(link_pattern(), text);
  while (links.size() < max_found_links && search.next()) {
    // Views point into the search's own copy of the text, which outlives the loop.
    const auto link = trim_trailing_punctuation(search.group_text(0));
    if (seen.insert(link).second) {
      links.emplace_back(link);
    }
  }
  if (search.gave_up()) {
    log::get("velloran_lib::batch")
        ->warn("link search stopped early after {} links: text too long or too complex",
               links.size());
  }
  return links;
}

}  // namespace velloran
