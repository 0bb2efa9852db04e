#include "url/form_urlencoded.h"

#include <gtest/gtest.h>

#include <string>

namespace velloran::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Table) {
  struct Case {
    std::string_view input;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},                     // empty items are skipped
      {"a", {{"a", ""}}},                            // no '=': empty value
      {"=", {{"", ""}}},
      {"a==b=c", {{"a", "=b=c"}}},                   // split at the first '=' only
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},         // duplicates keep their order
      {"q=a+b%2Bc", {{"q", "a b+c"}}},               // '+' is space, %2B a plus
      {"%E2%82%AC=%C3%A9", {{"\xE2\x82\xAC", "\xC3\xA9"}}},
      {"bad=%FF%C3", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // ill-formed bytes become U+FFFD
      {"raw=\xC3\xA9", {{"raw", "\xC3\xA9"}}},
      {"pct=%zz%4", {{"pct", "%zz%4"}}},
      {"a%26b=c%3Dd", {{"a&b", "c=d"}}},             // escaped separators are data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs);
  }
}

}  // namespace
}  // namespace velloran::url
