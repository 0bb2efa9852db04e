/*
 * Checks how find_links picks http, https and magnet links out of free text. The table covers
 * where a link may start, where it ends, which trailing punctuation is dropped, and that repeats
 * are removed while the order of first appearance stays. Separate tests cover the cap of 5,000
 * distinct links, a link that is trimmed down to its scheme, and calls from several threads at
 * once.
 */
#include "batch/find_links.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velloran {
namespace {

using Links = std::vector<std::string>;

// The links are compared in order, so a row states the sequence as well as the set.
struct FindCase {
  const char* label;
  std::string text;
  Links links;
};
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.label; }

class FindLinksCases : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindLinksCases, FindsTheLinks) { EXPECT_EQ(find_links(GetParam().text), GetParam().links); }

const FindCase find_cases[] = {
    {"none", "no links here, only www.example words", {}},
    {"one_in_sentence", "see https://h.test/a.zip for it", {"https://h.test/a.zip"}},
    {"same_link_three_times",
     "get https://h.test/a.zip, or (https://h.test/a.zip) or https://h.test/a.zip",
     {"https://h.test/a.zip"}},
    {"trailing_punctuation_repeats", "at https://h.test/x);. and", {"https://h.test/x"}},
    {"trailing_comma_and_dot", "https://h.test/a,. https://h.test/b.", {"https://h.test/a", "https://h.test/b"}},
    {"inner_punctuation_kept", "https://h.test/a,b;c(d).e", {"https://h.test/a,b;c(d).e"}},
    {"scheme_case_kept", "HTTPS://H.test/A and Magnet:?xt=urn:btih:ab and hTTp://x",
     {"HTTPS://H.test/A", "Magnet:?xt=urn:btih:ab", "hTTp://x"}},
    {"ends_at_delimiters",
     "<a href=\"https://h.test/q\">https://h.test/r</a> 'https://h.test/s' `https://h.test/t`",
     {"https://h.test/q", "https://h.test/r", "https://h.test/s", "https://h.test/t"}},
    {"ends_at_unicode_space", "https://h.test/a\u3000b https://h.test/c\u00A0d",
     {"https://h.test/a", "https://h.test/c"}},
    {"glued_to_word_not_found", "xhttps://h.test/a 9https://h.test/b _https://h.test/c", {}},
    // A non-ASCII letter is a word character too.
    {"glued_to_unicode_letter_not_found", "éhttps://h.test/a", {}},
    {"after_punctuation_found", "(https://h.test/a) \"https://h.test/b\"",
     {"https://h.test/a", "https://h.test/b"}},
    {"scheme_without_rest_not_found", "http:// https://", {}},
    {"magnet_needs_question_mark", "magnet:xt=1 magnet:?xt=2", {"magnet:?xt=2"}},
    {"ftp_ignored", "ftp://h.test/a", {}},
    {"non_ascii_path_kept", "https://h.test/日本.zip.", {"https://h.test/日本.zip"}},
    {"order_of_first_appearance", "https://b https://a https://b", {"https://b", "https://a"}},
    {"case_sensitive_dedupe", "https://h/A https://h/a", {"https://h/A", "https://h/a"}},
};

// Labels end up in test names, so they must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, FindLinksCases, ::testing::ValuesIn(find_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// The text has 12,000 links, 6,000 of them distinct. Were repeats counted towards the cap, the
// search would stop after 2,500 distinct links, at number 2499 rather than 4999.
TEST(FindLinks, StopsAt5000DistinctLinksNotCountingDuplicates) {
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    const auto link = "https://h.test/" + std::to_string(i);
    text += link + " " + link + ", ";  // each link twice: duplicates must not use up the cap
  }
  const auto links = find_links(text);
  ASSERT_EQ(links.size(), 5000u);
  EXPECT_EQ(links.front(), "https://h.test/0");
  EXPECT_EQ(links.back(), "https://h.test/4999");
}

TEST(FindLinks, LinkOfTrailingPunctuationOnlyKeepsItsScheme) {
  EXPECT_EQ(find_links("http://...."), Links{"http://"});
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

TEST(FindLinksThreads, SharedExpressionIsBuiltOnceUnderConcurrentFirstUse) {
  // ctest runs each case in its own process, so this is the expression's first use.
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized while they run. Each thread adds to its own
  // element, so no lock is needed.
  std::vector<std::size_t> counts(8);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    threads.emplace_back([&counts, i] {
      for (int round = 0; round < 50; ++round) {
        // Each text holds one link, so 50 rounds must add up to 50 in each thread.
        counts[i] += find_links("a https://h.test/" + std::to_string(round) + ", b").size();
      }
    });
  }
  // Joining makes the threads' writes visible to the loop below, and a std::thread destroyed while
  // still joinable would end the program.
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto count : counts) {
    EXPECT_EQ(count, 50u);
  }
}

}  // namespace
}  // namespace velloran
