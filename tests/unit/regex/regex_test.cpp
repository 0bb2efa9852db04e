#include "regex/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velloran::regex {
namespace {

TEST(RegexSearch, GroupsAreByteOffsetsIntoUtf8Text) {
  const Pattern pattern(R"(\[(\d+)\]|(x))");
  // "ü" and "日" take two and three bytes; the third digit is an Arabic-Indic one.
  Search search(pattern, "ü[1٣]日[42]");
  ASSERT_TRUE(search.next());
  EXPECT_EQ(search.group_text(0), "[1٣]");
  EXPECT_EQ(search.group(1)->begin, 3u);
  EXPECT_FALSE(search.group(2).has_value());
  EXPECT_EQ(search.group_text(2), "");
  ASSERT_TRUE(search.next());
  EXPECT_EQ(search.group_text(1), "42");
  EXPECT_FALSE(search.next());
  EXPECT_FALSE(search.gave_up());
}

TEST(RegexSearch, KeepsItsOwnCopyOfTheText) {
  const Pattern pattern("b+");
  auto text = std::make_unique<std::string>("aabbbcc");
  Search search(pattern, *text);
  text.reset();
  ASSERT_TRUE(search.next());
  EXPECT_EQ(search.group_text(0), "bbb");
}

TEST(RegexSearch, CatastrophicBacktrackingStopsAtTheTimeLimit) {
  const Pattern pattern("^(a+)+$");
  const std::string text = std::string(40, 'a') + "!";
  const auto start = std::chrono::steady_clock::now();
  Search search(pattern, text, 50);
  EXPECT_FALSE(search.next());
  EXPECT_TRUE(search.gave_up());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Once out of time the search stays finished.
  EXPECT_FALSE(search.next());
}

}  // namespace
}  // namespace velloran::regex
