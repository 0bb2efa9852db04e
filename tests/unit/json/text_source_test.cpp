/*
 * Reads JSON texts through TextSource and checks the value read, or else the message and position
 * of the error. The tables share one parameterised test: a row brings a function that reads a
 * single value, and finish() then requires that nothing but white space follows. Two further tests
 * drive the reader by hand, where begin calls, next calls and value reads have to alternate in the
 * order of the text. The nested skip is tested at a depth that no recursive reader could be
 * expected to survive.
 */
#include "json/text_source.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace velloran::json {
namespace {

// Reads the whole text with `read` (which returns what it saw as text) and then requires the end.
using ReadFn = std::function<std::string(TextSource&)>;

// The first argument is the largest value allowed and the second the type name for the message.
// 4294967296 thus reads here but fails in u32_of with "expected u32".
std::string u64_of(TextSource& in) { return std::to_string(in.read_unsigned(UINT64_MAX, "u64")); }
std::string u32_of(TextSource& in) { return std::to_string(in.read_unsigned(UINT32_MAX, "u32")); }
std::string i64_of(TextSource& in) { return std::to_string(in.read_i64()); }
// Seventeen significant digits tell any two doubles apart, so the comparison as text is exact.
// This is why -2.5E-3 is expected as -0.0025000000000000001, while 17 prints without a fraction.
std::string f64_of(TextSource& in) {
  const double d = in.read_double();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}
std::string str_of(TextSource& in) { return in.read_string(); }
// Skipping yields no value, so a fixed word stands for success in the expected column.
std::string skip_of(TextSource& in) {
  in.skip_value();
  return "skipped";
}

// The members after expected have defaults, so a row for a successful read can stop there. A
// non-empty error marks a row that must fail, and its expected value is then not looked at.
struct Case {
  const char* name;
  std::string text;
  ReadFn read;
  std::string expected;       // value read, when the reading succeeds
  std::string error = {};     // part of the error message, when it fails
  // Lines and columns count from 1, which leaves 0 free to mean that the position is not checked.
  std::size_t line = 0;       // expected error position (0: not checked)
  std::size_t column = 0;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TextSourceCases : public ::testing::TestWithParam<Case> {};

TEST_P(TextSourceCases, ReadsOrFailsAsExpected) {
  const Case& c = GetParam();
  TextSource in(c.text);
  try {
    const std::string got = c.read(in);
    // Must stay inside the try: rows with something after the value rely on the end check being
    // able to fail.
    in.finish();
    EXPECT_TRUE(c.error.empty()) << "read " << got << " but expected error " << c.error;
    EXPECT_EQ(got, c.expected);
  } catch (const ReadError& e) {
    // Has to come before the search below: an empty string is found in any message, so an
    // unexpected error would otherwise pass.
    ASSERT_FALSE(c.error.empty()) << "unexpected error: " << e.what();
    EXPECT_NE(e.error().message.find(c.error), std::string::npos) << e.what();
    if (c.line) {
      EXPECT_EQ(e.error().line, c.line) << e.what();
      EXPECT_EQ(e.error().column, c.column) << e.what();
    }
  }
}

// Integers are tried at their limits and one step beyond. For "01" the number ends after the zero,
// as JSON allows no leading zeros, and the 1 is left over. Doubles treat the two extremes
// differently: 1e400 is an error, but 1e-400, too small for a double, reads as zero.
INSTANTIATE_TEST_SUITE_P(
    Scalars, TextSourceCases,
    ::testing::Values(
        Case{"u64_max", "18446744073709551615", u64_of, "18446744073709551615"},
        Case{"u64_overflow", "18446744073709551616", u64_of, "", "invalid value"},
        Case{"u32_max", "4294967295", u32_of, "4294967295"},
        Case{"u32_overflow", "4294967296", u32_of, "", "expected u32", 1, 1},
        Case{"negative_unsigned", "-1", u64_of, "", "invalid value"},
        Case{"fraction_for_integer", "1.0", u64_of, "", "floating point `1.0`"},
        Case{"exponent_for_integer", "1e3", u64_of, "", "floating point `1e3`"},
        Case{"string_for_integer", "\"5\"", u64_of, "", "invalid type: string"},
        Case{"leading_zero", "01", u64_of, "", "trailing characters"},
        Case{"i64_min", "-9223372036854775808", i64_of, "-9223372036854775808"},
        Case{"i64_max", "9223372036854775807", i64_of, "9223372036854775807"},
        Case{"i64_overflow", "9223372036854775808", i64_of, "", "expected i64"},
        Case{"i64_underflow", "-9223372036854775809", i64_of, "", "expected i64"},
        Case{"double_whole", "17", f64_of, "17"},
        Case{"double_exponent", "-2.5E-3", f64_of, "-0.0025000000000000001"},
        Case{"double_too_large", "1e400", f64_of, "", "number out of range"},
        Case{"double_underflow_is_zero", "1e-400", f64_of, "0"},
        Case{"double_bare_dot", "1.", f64_of, "", "invalid number"},
        Case{"null_for_double", "null", f64_of, "", "invalid type: null"}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw literals hand the backslashes to the reader, while in ordinary ones the compiler has already
// turned them into bytes. So "a\nb" holds a real line break, which JSON forbids inside a string;
// it stands at column 3, after the quote and the a. The overlong row spells a slash in two bytes,
// which UTF-8 does not permit.
INSTANTIATE_TEST_SUITE_P(
    Strings, TextSourceCases,
    ::testing::Values(
        Case{"escapes", R"("a\"b\\c\/d\b\f\n\r\t")", str_of, "a\"b\\c/d\b\f\n\r\t"},
        Case{"unicode_escape", R"("\u00e9\u20AC")", str_of, "\xC3\xA9\xE2\x82\xAC"},
        Case{"surrogate_pair", R"("\ud83d\ude00")", str_of, "\xF0\x9F\x98\x80"},
        Case{"lone_leading_surrogate", R"("\ud83d x")", str_of, "", "lone leading surrogate"},
        Case{"lone_trailing_surrogate", R"("\ude00")", str_of, "", "lone trailing surrogate"},
        Case{"raw_utf8", "\"\xE2\x82\xAC\"", str_of, "\xE2\x82\xAC"},
        Case{"invalid_utf8", "\"\xC3\x28\"", str_of, "", "invalid UTF-8"},
        Case{"overlong_utf8", "\"\xC0\xAF\"", str_of, "", "invalid UTF-8"},
        Case{"control_character", "\"a\nb\"", str_of, "", "control character", 1, 3},
        Case{"bad_escape", R"("\x")", str_of, "", "invalid escape"},
        Case{"unterminated", "\"abc", str_of, "", "EOF while parsing a string"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Documents, TextSourceCases,
    ::testing::Values(
        Case{"byte_order_mark", "\xEF\xBB\xBF\"x\"", str_of, "", "expected value", 1, 1},
        Case{"surrounding_white_space", " \t\r\n\"x\" \n", str_of, "x"},
        Case{"empty_text", "", str_of, "", "EOF while parsing a value"},
        Case{"blank_text", "  \n ", str_of, "", "EOF while parsing a value", 2, 2},
        Case{"two_values", "\"x\" \"y\"", str_of, "", "trailing characters", 1, 5},
        Case{"error_position_counts_characters", "[\n  \"\xC3\xA9\xC3\xA9\", x]", skip_of, "", "expected value", 2,
             9},
        Case{"skip_nested", R"({"a":[1,{"b":null,"c":[true,false,"\""]}],"d":{}})", skip_of, "skipped"},
        Case{"skip_trailing_comma_in_array", "[1,2,]", skip_of, "", "trailing comma"},
        Case{"skip_trailing_comma_in_object", R"({"a":1,})", skip_of, "", "trailing comma"},
        Case{"skip_missing_colon", R"({"a" 1})", skip_of, "", "expected `:`"},
        Case{"skip_non_string_key", "{1:2}", skip_of, "", "key must be a string"},
        Case{"skip_mismatched_close", "[1}", skip_of, "", "expected `,` or `]`"},
        Case{"skip_unclosed", "[[1]", skip_of, "", "EOF while parsing a list"},
        Case{"skip_bad_literal", "[nul]", skip_of, "", "expected ident"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextSource, SkipsNestingFarDeeperThanAnyCallStack) {
  // A skip that called itself for each level would need a million stack frames, twice over with
  // the second run of brackets.
  const std::size_t depth = 1'000'000;
  std::string text = R"({"keep":1,"deep":)";
  text.append(depth, '[');
  // An object between the two runs of arrays means that counting levels is not enough: the reader
  // must also know which kind of bracket closes each one. The closers appended below mirror this
  // order from the inside out.
  text += "{\"x\":";
  text.append(depth, '[');
  text.append(depth, ']');
  text += '}';
  text.append(depth, ']');
  text += '}';
  TextSource in(text);
  in.begin_object();
  std::string key;
  ASSERT_TRUE(in.next_key(key));
  // The value has to be consumed before the next key is asked for. The limit is the 10 passed
  // here; "u8" is only the name for the message.
  EXPECT_EQ(in.read_unsigned(10, "u8"), 1u);
  ASSERT_TRUE(in.next_key(key));
  EXPECT_EQ(key, "deep");
  in.skip_value();
  // Returning false also consumes the closing brace, which lets finish() succeed.
  EXPECT_FALSE(in.next_key(key));
  in.finish();
}

TEST(TextSource, WalksObjectsAndArraysMemberByMember) {
  TextSource in(R"( { "a" : [ 1 , 2 ] , "b\u0021" : { } } )");
  std::string key;
  in.begin_object();
  ASSERT_TRUE(in.next_key(key));
  EXPECT_EQ(key, "a");
  in.begin_array();
  ASSERT_TRUE(in.next_element());
  EXPECT_EQ(in.read_unsigned(9, "u8"), 1u);
  ASSERT_TRUE(in.next_element());
  EXPECT_EQ(in.read_unsigned(9, "u8"), 2u);
  // The false answer steps past the closing bracket, so the next call continues in the outer
  // object.
  EXPECT_FALSE(in.next_element());
  ASSERT_TRUE(in.next_key(key));
  EXPECT_EQ(key, "b!");
  in.begin_object();
  // The first false ends the empty inner object and the second the outer one; both are needed
  // before finish().
  EXPECT_FALSE(in.next_key(key));
  EXPECT_FALSE(in.next_key(key));
  in.finish();
}

}  // namespace
}  // namespace velloran::json
