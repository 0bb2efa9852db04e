// The record-reading building blocks, run over JSON text and over parsed values alike.
#include "json/fields.h"
#include "json/text_source.h"
#include "json/value_source.h"

#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <optional>
#include <string>

namespace velloran::json {
namespace {

// A small record with one field of each shape the building blocks handle.
enum class Colour { Red, Green };
// Must keep the order of Colour: the index found here is cast to the enum, and describe() uses the
// enum to index back into it.
constexpr std::array<std::string_view, 2> kColours{"red", "green"};

// The initial values matter: a record without "note" or "flag" is valid and keeps them.
struct Sample {
  std::uint32_t count = 0;
  std::optional<std::string> note;
  Colour colour = Colour::Red;
  bool flag = false;
};

// The positions are used three times: as the case labels in read_sample, as the element order of
// the array form and as bit numbers in the required mask. Reordering the keys means changing all
// three.
constexpr std::array<std::string_view, 4> kSampleKeys{"count", "note", "colour", "flag"};

template <class Src>
Sample read_sample(Src& in) {
  Sample s;
  // Takes either an object or an array. The lambda gets the index of the field to read and must
  // consume exactly that value. The 3 is the fewest elements an array may have: [2,"n","green"]
  // passes and leaves flag false, while [2,null] fails with "invalid length 2".
  const auto seen = read_record(in, kSampleKeys, 3, "struct Sample", "struct Sample with 3 to 4 elements",
                                [&](std::size_t i) {
                                  switch (i) {
                                    case 0: s.count = read_u32(in); break;
                                    // A null leaves note empty but still counts as having been
                                    // seen, so a second "note" after it is a repeated key.
                                    case 1: s.note = read_optional(in, [](Src& x) { return x.read_string(); }); break;
                                    case 2: s.colour = static_cast<Colour>(read_enum_index(in, kColours)); break;
                                    case 3: s.flag = in.read_bool(); break;
                                  }
                                });
  // A bitset string has its highest bit on the left, so "0101" sets bits 0 and 2: count and colour
  // are required. When both are missing, the first in key order is named, as {"note":"x"} shows.
  require_fields(in, kSampleKeys, seen, std::bitset<4>("0101"));
  return s;
}

// Flattens the record to one string, so both sources can be held against the same expected text.
// An absent note prints as "-", which a row should not use as a real note.
std::string describe(const Sample& s) {
  return std::to_string(s.count) + "|" + s.note.value_or("-") + "|" + std::string(kColours[static_cast<int>(s.colour)]) +
         "|" + (s.flag ? "t" : "f");
}

// finish() belongs inside the capture, so that text left over after the record comes back as an
// error result too.
Result<std::string> from_text(const std::string& text) {
  return capture([&] {
    TextSource in(text);
    Sample s = read_sample(in);
    in.finish();
    return describe(s);
  });
}

// Parsing happens outside the capture: a row with malformed JSON would throw from here and not
// give an error result. Such rows belong in the text reader's own tests. The parsed value is
// declared outside the lambda so that it outlives the source reading from it.
Result<std::string> from_value(const std::string& text) {
  const auto value = nlohmann::json::parse(text);
  return capture([&] {
    ValueSource in(value);
    return describe(read_sample(in));
  });
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string expected;  // describe() of the record, or part of the error
  bool ok = true;
  bool text_only = false;  // repeated keys cannot exist in a parsed value
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SampleCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SampleCases, TextAndValueReadersAgree) {
  const ReadCase& c = GetParam();
  // An ASSERT leaves only this lambda, so a mismatch in the text reader does not keep the value
  // reader from being checked.
  const auto check = [&](const Result<std::string>& r, const char* source) {
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << source << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), c.expected) << source;
    } else {
      ASSERT_FALSE(r.ok()) << source << ": read " << r.value();
      // For failing rows, expected is just a part of the message, because the two sources need not
      // word the whole of it alike.
      EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << source << ": " << r.error().to_string();
    }
  };
  check(from_text(c.text), "text");
  if (!c.text_only) check(from_value(c.text), "value");
}

// The lambda at the end turns the row's name into the test's name, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, SampleCases,
    ::testing::Values(
        ReadCase{"object_minimal", R"({"count":3,"colour":"green"})", "3|-|green|f"},
        ReadCase{"object_full", R"({"flag":true,"colour":"red","note":"n","count":1})", "1|n|red|t"},
        ReadCase{"unknown_keys_skipped", R"({"x":{"y":[1,2,{"z":null}]},"count":1,"colour":"red","w":"s"})", "1|-|red|f"},
        ReadCase{"null_optional", R"({"count":1,"note":null,"colour":"red"})", "1|-|red|f"},
        ReadCase{"null_required", R"({"count":null,"colour":"red"})", "invalid type: null", false},
        ReadCase{"missing_first_required", R"({"note":"x"})", "missing field `count`", false},
        ReadCase{"missing_second_required", R"({"count":1})", "missing field `colour`", false},
        ReadCase{"repeated_key", R"({"count":1,"count":1,"colour":"red"})", "duplicate field `count`", false, true},
        ReadCase{"repeated_after_null", R"({"note":null,"count":1,"note":"x","colour":"red"})",
             "duplicate field `note`", false, true},
        ReadCase{"enum_as_unit_object", R"({"count":1,"colour":{"green":null}})", "1|-|green|f"},
        ReadCase{"enum_wrong_case", R"({"count":1,"colour":"Red"})", "unknown variant `Red`", false},
        ReadCase{"enum_object_with_value", R"({"count":1,"colour":{"red":1}})", "expected unit variant", false},
        ReadCase{"enum_empty_object", R"({"count":1,"colour":{}})", "empty object", false},
        ReadCase{"enum_two_keys", R"({"count":1,"colour":{"red":null,"green":null}})", "more than one key", false},
        ReadCase{"enum_number", R"({"count":1,"colour":0})", "invalid type: number", false},
        ReadCase{"positional_short_form", R"([2,"n","green"])", "2|n|green|f"},
        ReadCase{"positional_full", R"([2,null,"red",true])", "2|-|red|t"},
        ReadCase{"positional_too_short", R"([2,null])", "invalid length 2", false},
        ReadCase{"positional_too_long", R"([2,null,"red",true,1])", "trailing elements", false},
        ReadCase{"wrong_top_kind", R"("count")", "invalid type: string, expected struct Sample", false},
        ReadCase{"u32_width", R"({"count":4294967296,"colour":"red"})", "expected u32", false},
        ReadCase{"fraction", R"({"count":1.5,"colour":"red"})", "floating point", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedWidths, RangeCheckedOnBothSources) {
  // Both ends of the 32-bit range and the first number beyond each. "1.0" is refused although it
  // is whole, since the fraction part alone makes it a floating point number.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-2147483648", true}, {"2147483647", true}, {"2147483648", false}, {"-2147483649", false}, {"1.0", false},
      {"\"1\"", false}};
  for (const auto& [text, ok] : cases) {
    const auto text_result = capture([&] {
      TextSource in(text);
      return read_signed(in, INT32_MIN, INT32_MAX, "i32");
    });
    // The value source works on a number that is already parsed, so it has to find the same limits
    // without seeing the digits.
    const auto value = nlohmann::json::parse(text);
    const auto value_result = capture([&] {
      ValueSource in(value);
      return read_signed(in, INT32_MIN, INT32_MAX, "i32");
    });
    EXPECT_EQ(text_result.ok(), ok) << text;
    EXPECT_EQ(value_result.ok(), ok) << text;
    if (ok) {
      EXPECT_EQ(text_result.value(), std::stoll(text));
      EXPECT_EQ(value_result.value(), std::stoll(text));
    }
  }
}

}  // namespace
}  // namespace velloran::json
