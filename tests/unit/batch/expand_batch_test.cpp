/*
 * Checks what expand_batch makes of a pattern: a variant holding either the list of links or one
 * error text. Short cases run as rows through one parameterised test, while patterns too large to
 * write out have tests of their own. Together they fix the order of the work: the range is read
 * first and its errors win, then the first link is checked, and the links after it are produced
 * without that check.
 */
#include "batch/expand_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velloran {
namespace {

using Links = std::vector<std::string>;

// An empty error means success is expected and links is compared; otherwise only the error text
// counts and links is left empty.
struct ExpandCase {
  const char* label;
  std::string pattern;
  Links links;
  std::string error;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExpandCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.label; }

class ExpandBatch : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandBatch, ExpandsThenChecksTheFirstLink) {
  const auto& c = GetParam();
  const auto result = expand_batch(c.pattern);
  if (!c.error.empty()) {
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.error);
    return;
  }
  // The streamed std::get runs only when the assertion fails, which is when the variant holds the
  // error text. Run on success it would throw.
  ASSERT_TRUE(std::holds_alternative<Links>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<Links>(result), c.links);
}

// A pattern must get past the range step to reach the link check: img[001-120].jpg has a good
// range and fails on img001.jpg, which has no scheme.
const ExpandCase expand_cases[] = {
    {"no_range_passes_through", "https://h.test/a.jpg", {"https://h.test/a.jpg"}, ""},
    // Links come back as written, not normalised.
    {"not_normalised", "HTTPS://H.test/[1-2]", {"HTTPS://H.test/1", "HTTPS://H.test/2"}, ""},
    {"letters", "https://h.test/[a-c].png",
     {"https://h.test/a.png", "https://h.test/b.png", "https://h.test/c.png"}, ""},
    {"literal_not_a_range", "https://h.test/[a-5]", {"https://h.test/[a-5]"}, ""},
    {"only_first_checked", "[1-2]https://h.test/", {}, "This is not a valid link"},
    {"bare_file_name", "img[001-120].jpg", {}, "This is not a valid link"},
    {"ftp", "ftp://h.test/[1-3]", {}, "Only http, https and magnet links are supported"},
    {"magnet_without_hash", "magnet:?dn=[1-3]", {}, "This magnet link has no BitTorrent info-hash"},
    {"empty", "", {}, "Link is empty"},
    // Range errors come before the link check.
    {"bad_number_first", "ftp://h/[99999999999999999999-1]", {}, "bad number"},
    {"descending_first", "x[5-1]", {}, "Range end is smaller than start"},
    {"too_many_first", "x[0-5000]", {}, "Too many items (max 5000)"},
};

// The label becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExpandBatch, ::testing::ValuesIn(expand_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ExpandBatchSize, FiveThousandLinks) {
  const auto links = std::get<Links>(expand_batch("https://h.test/img[0001-5000].jpg"));
  ASSERT_EQ(links.size(), 5000u);
  EXPECT_EQ(links.front(), "https://h.test/img0001.jpg");
  EXPECT_EQ(links.back(), "https://h.test/img5000.jpg");
}

// The range has just 5,000 items, which is within the item limit, so it is the length of the first
// link that gets this pattern refused.
TEST(ExpandBatchSize, PaddingBeyondTheLinkLimitIsRefusedBeforeBuilding) {
  // 100,000 zeros of padding would make 5,000 links of 100 kB each.
  const auto result = expand_batch("https://h.test/[" + std::string(100'000, '0') + "1-5000]");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "Link is too long");
}

TEST(ExpandBatchSize, LaterLinksMayGrowPastTheLimitByTheirDigits) {
  // Only the first link is checked; the wider numbers after it are still produced.
  const std::string head = "https://h.test/";
  // The head is 15 characters, so 8,176 letters follow it; with "9" the first link is exactly
  // 8,192 long, and "10" makes the second 8,193.
  const std::string pattern = head + std::string(8192 - head.size() - 1, 'a') + "[9-10]";
  const auto links = std::get<Links>(expand_batch(pattern));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].size(), 8192u);
  EXPECT_EQ(links[1].size(), 8193u);
}

}  // namespace
}  // namespace velloran
