/*
 * Compiles patterns and runs searches over UTF-8 text through ICU. A Search copies its text, opens
 * a UText over that copy and resets a matcher to it. next advances the matcher, and group and
 * group_text read the match it stands on, so they give a result only after next has returned true.
 */
#include "regex/regex.h"

#include <cstdio>
#include <cstdlib>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace velloran::regex {

Pattern::Pattern(std::string_view source) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  const auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(source.data(), static_cast<int32_t>(source.size())));
  pattern.reset(icu::RegexPattern::compile(text, 0, where, status));
  if (U_FAILURE(status) || !pattern) {
    std::fprintf(stderr, "regular expression does not compile (%s at offset %d): %.*s\n",
                 u_errorName(status), where.offset, static_cast<int>(source.size()), source.data());
    std::abort();
  }
}

Pattern::~Pattern() = default;

Search::Search(const Pattern& pattern, std::string_view text, std::int32_t time_limit)
    : input(text) {
  UErrorCode status = U_ZERO_ERROR;
  utext = utext_openUTF8(nullptr, input.data(), static_cast<int64_t>(input.size()), &status);
  if (U_SUCCESS(status)) {
    matcher.reset(pattern.compiled().matcher(status));
  }
  if (U_SUCCESS(status) && matcher) {
    matcher->reset(utext);
    matcher->setTimeLimit(time_limit, status);
  }
  if (U_FAILURE(status) || !matcher) {
    // Only an allocation failure gets here; the search then finds nothing.
    matcher.reset();
  }
}

Search::~Search() {
  // The matcher goes first, so it never outlives the UText it was reset to.
  matcher.reset();
  if (utext != nullptr) {
    utext_close(utext);
  }
}

bool Search::next() {
  if (!matcher || given_up) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  const bool found = matcher->find(status);
  if (U_FAILURE(status)) {
    // Sticky: later calls return false without running the matcher again.
    given_up = true;
    return false;
  }
  return found;
}

std::optional<Search::Span> Search::group(int n) const {
  if (!matcher) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const int64_t begin = matcher->start64(n, status);
  const int64_t end = matcher->end64(n, status);
  // ICU gives -1 as the start of a group that took no part in the match.
  if (U_FAILURE(status) || begin < 0 || end < begin) {
    return std::nullopt;
  }
  // Native indices of a UTF-8 UText are byte offsets: the digit in "é1" gives begin 2 and end 3,
  // not 1 and 2.
  return Span{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

std::string_view Search::group_text(int n) const {
  const auto span = group(n);
  if (!span) {
    return {};
  }
  return std::string_view(input).substr(span->begin, span->end - span->begin);
}

}  // namespace velloran::regex
