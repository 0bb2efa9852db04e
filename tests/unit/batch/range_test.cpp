/*
 * Checks find_batch_range, which reads the first [from-to] or [from-to:step] in a pattern and
 * returns either a BatchRange or an error text. A BatchRange only describes the items; item(k)
 * builds one on demand, so a large range costs little until it is read. The first table compares
 * whole expansions, the second only the count and the last item of ranges too long to list. The
 * remaining tests cover padding, letters across cases and very long digit runs. A pattern without
 * a range is no error: it gives one item, the pattern itself.
 */
#include "batch/range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velloran {
namespace {

// Builds the whole range in memory, with k running from 0 to count - 1. It suits the short ranges
// of the first table; the long ones are checked through count and single items.
std::vector<std::string> all_items(const BatchRange& range) {
  std::vector<std::string> items;
  for (std::uint64_t k = 0; k < range.count; ++k) {
    items.push_back(range.item(k));
  }
  return items;
}

// A row expects either items or an error; an empty error picks the comparison of items.
struct RangeCase {
  const char* label;
  std::string pattern;
  std::vector<std::string> items;  // empty when `error` is expected
  std::string error;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class BatchRangeCases : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BatchRangeCases, ExpandsOrFails) {
  const auto& c = GetParam();
  const auto result = find_batch_range(c.pattern);
  if (!c.error.empty()) {
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.error);
    return;
  }
  // The error text is fetched only if this assertion fails; fetching it from a variant that holds
  // a BatchRange would throw.
  ASSERT_TRUE(std::holds_alternative<BatchRange>(result)) << std::get<std::string>(result);
  EXPECT_EQ(all_items(std::get<BatchRange>(result)), c.items);
}

// A range stops at the last step that does not pass its end: [1-8:4] has (8 - 1) / 4 + 1 = 2
// items, 1 and 5, while [1-9:4] has a third, 9. A number too big for 64 bits is an error as a
// bound, but as a step it counts as 1, just as a zero step does. In [99999999999999999999-1] the
// bad number is reported, not the descending order.
const RangeCase range_cases[] = {
    {"no_range", "https://h/a.jpg", {"https://h/a.jpg"}, ""},
    {"step_ten_unpadded", "[0-100:10]",
     {"0", "10", "20", "30", "40", "50", "60", "70", "80", "90", "100"}, ""},
    {"step_three_hits_end", "[1-10:3]", {"1", "4", "7", "10"}, ""},
    {"step_four_hits_end", "[1-9:4]", {"1", "5", "9"}, ""},
    {"step_four_stops_before_end", "[1-8:4]", {"1", "5"}, ""},
    {"unpadded_growth", "[8-12]", {"8", "9", "10", "11", "12"}, ""},
    {"padded_from", "[08-12]", {"08", "09", "10", "11", "12"}, ""},
    {"to_width_ignored", "[1-010]", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, ""},
    {"zero_step_is_one", "[1-5:0]", {"1", "2", "3", "4", "5"}, ""},
    {"oversized_step_is_one", "[1-3:99999999999999999999]", {"1", "2", "3"}, ""},
    {"padded_step", "[1-5:0002]", {"1", "3", "5"}, ""},
    {"single", "[3-3]", {"3"}, ""},
    {"letters", "x[a-e]y", {"xay", "xby", "xcy", "xdy", "xey"}, ""},
    {"first_range_only", "a[1-2]b[3-4]", {"a1b[3-4]", "a2b[3-4]"}, ""},
    {"numbers_win_at_same_place", "[1-2][a-b]", {"1[a-b]", "2[a-b]"}, ""},
    {"letter_then_digit_is_literal", "[a-5]", {"[a-5]"}, ""},
    {"digit_then_letter_is_literal", "[1-b]", {"[1-b]"}, ""},
    {"two_letters_is_literal", "[ab-c]", {"[ab-c]"}, ""},
    {"non_ascii_around_range", "日[1-2]ü", {"日1ü", "日2ü"}, ""},
    {"descending_numbers", "[5-1]", {}, "Range end is smaller than start"},
    {"descending_letters", "[c-a]", {}, "Range end is smaller than start"},
    {"twenty_nines", "[99999999999999999999-1]", {}, "bad number"},
    {"to_overflows", "[1-18446744073709551616]", {}, "bad number"},
    // Other scripts' digits match the range but are not numbers we accept.
    {"arabic_indic_digits", "[\u0661-\u0663]", {}, "bad number"},
    {"fullwidth_digits", "[\uFF11-\uFF13]", {}, "bad number"},
    {"devanagari_to", "[1-\u0969]", {}, "bad number"},
    {"too_many", "[0-5000]", {}, "Too many items (max 5000)"},
    // Counting 0..2^64-1 must not wrap around to zero items.
    {"whole_64_bit_range", "[0-18446744073709551615]", {}, "Too many items (max 5000)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BatchRangeCases, ::testing::ValuesIn(range_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// The padding comes from the three digits of "001", so item 0 is 001 and item 119 is 001 + 119 =
// 120.
TEST(BatchRange, PatternOfManyImagesPadsToTheFromWidth) {
  const auto range = std::get<BatchRange>(find_batch_range("https://h/img[001-120].jpg"));
  ASSERT_EQ(range.count, 120u);
  EXPECT_EQ(range.item(0), "https://h/img001.jpg");
  EXPECT_EQ(range.item(119), "https://h/img120.jpg");
}

struct CountCase {
  const char* label;
  std::string pattern;
  std::uint64_t count;
  std::string last;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class BatchRangeCounts : public ::testing::TestWithParam<CountCase> {};

// Every row has at least one item, which count - 1 relies on: the count is unsigned, and zero
// would wrap to a huge index. If a pattern gives an error instead, std::get throws and the case
// fails.
TEST_P(BatchRangeCounts, CountAndLastItem) {
  const auto range = std::get<BatchRange>(find_batch_range(GetParam().pattern));
  EXPECT_EQ(range.count, GetParam().count);
  EXPECT_EQ(range.item(range.count - 1), GetParam().last);
}

// With a step of 2, 0 to 9999 has 9999 / 2 + 1 = 5,000 items in whole-number division, exactly the
// limit, and the last is 4,999 * 2 = 9998. The range that ends at the 64-bit maximum has no room
// to step past its end without wrapping. Leading zeros add to the width, not to the value, so more
// than 20 digits are fine for a small number.
const CountCase count_cases[] = {
    {"exactly_5000", "[1-5000]", 5000, "5000"},
    {"5000_with_step", "[0-9999:2]", 5000, "9998"},
    {"all_58_letters_a_to_z", "[A-z]", 58, "z"},
    {"ends_at_64_bit_max", "[18446744073709551611-18446744073709551615]", 5,
     "18446744073709551615"},
    {"leading_zeros_beyond_20_digits", "[000000000000000000000000001-3]", 3,
     "000000000000000000000000003"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BatchRangeCounts, ::testing::ValuesIn(count_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// Letters are counted by character code: A is 65, so item 26 is code 91, the opening bracket, and
// item 31 is code 96, the backquote.
TEST(BatchRange, LetterRangeAcrossCasesHoldsThePunctuationBetween) {
  const auto range = std::get<BatchRange>(find_batch_range("[A-z]"));
  EXPECT_EQ(range.item(26), "[");
  EXPECT_EQ(range.item(31), "`");
}

TEST(BatchRange, HugeZeroFillIsDescribedNotBuilt) {
  // Padding of 100,000 zeros: the description stays small until someone builds an item.
  const std::string pattern = "https://h/[" + std::string(100'000, '0') + "1-5000]";
  const auto range = std::get<BatchRange>(find_batch_range(pattern));
  EXPECT_EQ(range.count, 5000u);
  EXPECT_EQ(range.width, 100'001u);
  EXPECT_LT(range.prefix.size() + range.suffix.size(), 20u);
}

TEST(BatchRange, SearchThatGivesUpIsAnError) {
  // A million digits exhaust the matcher's backtracking memory; that must not read as "no range".
  const std::string pattern = "https://h/[" + std::string(1'000'000, '0') + "1-5000]";
  // Taken as "no range", this would return a BatchRange whose one item is the pattern itself, and
  // the caller would treat the brackets as part of a link.
  const auto result = find_batch_range(pattern);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "Pattern is too complex");
}

}  // namespace
}  // namespace velloran
