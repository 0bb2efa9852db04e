#include "json/writer.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/text_source.h"

namespace velloran::json {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.text; }

class DoubleCases : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleCases, ShortestTextKeepsFloatingPointForm) {
  std::string out;
  append_double(out, GetParam().value);
  EXPECT_EQ(out, GetParam().text);
  if (std::isfinite(GetParam().value)) {
    TextSource in(out);
    EXPECT_EQ(in.read_double(), GetParam().value) << "does not read back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, DoubleCases,
    ::testing::Values(DoubleCase{0.0, "0.0"}, DoubleCase{1.0, "1.0"}, DoubleCase{-3.0, "-3.0"},
                      DoubleCase{1700000000.0, "1700000000.0"}, DoubleCase{1700000000.25, "1700000000.25"},
                      DoubleCase{0.1, "0.1"}, DoubleCase{0.0001, "0.0001"}, DoubleCase{1e-7, "1e-7"},
                      DoubleCase{1.5e300, "1.5e300"}, DoubleCase{1e16, "10000000000000000.0"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "null"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "null"}));

void write_sample(Writer& w) {
  w.begin_object();
  w.key("b");
  w.u64(1);
  w.key("a");
  w.begin_array();
  w.i64(-2);
  w.string("x\"\n\x01");
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("e");
  w.begin_object();
  w.key("f");
  w.boolean(false);
  w.end_object();
  w.key("g");
  w.f64(2.0);
  w.end_object();
}

TEST(Writer, CompactKeepsDeclaredOrderWithoutWhiteSpace) {
  std::string out;
  Writer w(out);
  write_sample(w);
  EXPECT_EQ(out, R"({"b":1,"a":[-2,"x\"\n\u0001",null,{},[]],"e":{"f":false},"g":2.0})");
}

TEST(Writer, PrettyIndentsTwoSpacesAndEndsWithoutLineBreak) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  write_sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    -2,\n"
            "    \"x\\\"\\n\\u0001\",\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": false\n"
            "  },\n"
            "  \"g\": 2.0\n"
            "}");
}

TEST(Writer, EmptyTopLevelArrayIsTwoCharacters) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  w.begin_array();
  w.end_array();
  EXPECT_EQ(out, "[]");
}

// Ill-formed UTF-8 goes out as one U+FFFD per maximal ill-formed subpart; well-formed text,
// four-byte sequences included, goes out unchanged. Either way the reader takes it back.
TEST(Writer, IllFormedUtf8IsWrittenAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80", "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                     // lone continuation bytes, one each
      {"\xC3", r},                               // cut at the end
      {"\xE2\x82x", r + "x"},                   // cut in the middle: one for the two bytes
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                      // overlong
      {"\xED\xA0\x80", r + r + r},             // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xE0\x80\x80", r + r + r},
      {"x\xF8\x88\x80\x80\x80y", "x" + r + r + r + r + r + "y"},
      {"\xC3\"", r + "\""},
  };
  for (const auto& [raw, expected] : cases) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key(raw);
    w.string(raw);
    w.end_object();
    std::string quoted;
    append_string(quoted, expected);
    EXPECT_EQ(out, "{" + quoted + ":" + quoted + "}") << raw;
    TextSource in(out);
    in.begin_object();
    std::string key;
    ASSERT_TRUE(in.next_key(key)) << raw;
    EXPECT_EQ(key, expected) << raw;
    EXPECT_EQ(in.read_string(), key) << raw;
  }
}

}  // namespace
}  // namespace velloran::json
