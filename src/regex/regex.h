// ICU regular expressions over UTF-8 text: compiled once and shared read-only, searched with a
// time limit so that hostile input cannot keep a thread busy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace velloran::regex {

// A compiled expression. The source is one of our own constants, so a failure to compile is a
// programming error and ends the process.
class Pattern {
 public:
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  [[nodiscard]] const icu::RegexPattern& compiled() const { return *pattern; }

 private:
  std::unique_ptr<icu::RegexPattern> pattern;
};

// Match-engine steps a single search may take before it gives up. ICU counts in units that come
// to roughly a millisecond each on current machines.
inline constexpr std::int32_t default_time_limit = 2000;

// One left-to-right search of a pattern over one text. The search keeps its own copy of the
// text: the matcher reads the text lazily, so it must live exactly as long as the matcher.
// A search gives up when it runs out of time or out of its backtracking memory (ICU's default
// of 8 MB, which a run of about a million digits under `\d+` exhausts).
class Search {
 public:
  Search(const Pattern& pattern, std::string_view text,
         std::int32_t time_limit = default_time_limit);
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Moves to the next match that does not overlap the previous one. False when there is none,
  // and also when the search gave up (see gave_up).
  [[nodiscard]] bool next();
  [[nodiscard]] bool gave_up() const { return given_up; }

  // Byte offsets of group `n` of the current match (0 = the whole match) in the text, or
  // nothing when that group took no part in the match.
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  [[nodiscard]] std::optional<Span> group(int n) const;
  // The text of group `n`, empty when it took no part. Valid while the Search lives.
  [[nodiscard]] std::string_view group_text(int n) const;
  [[nodiscard]] std::string_view text() const { return input; }

 private:
  std::string input;
  UText* utext = nullptr;
  std::unique_ptr<icu::RegexMatcher> matcher;
  bool given_up = false;
};

}  // namespace velloran::regex
