#include "validate/format_selection.h"

#include <gtest/gtest.h>

#include <string>

namespace velloran {
namespace {

struct SelectionCase {
  const char* label;
  std::string text;
  std::optional<std::string> accepted;
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.label; }

class FormatSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(FormatSelection, AcceptsOnlyTheSafeAlphabet) {
  EXPECT_EQ(accept_format_selection(GetParam().text), GetParam().accepted);
}

const SelectionCase selection_cases[] = {
    {"letters_star_plus_slash", "bv*+ba/b", "bv*+ba/b"},
    {"full_alphabet", "bestvideo[height<=720][ext!=webm]+bestaudio/best:_,.-=",
     "bestvideo[height<=720][ext!=webm]+bestaudio/best:_,.-="},
    {"trimmed", "  137+140\u3000", "137+140"},
    {"at_200", std::string(200, 'b'), std::string(200, 'b')},
    {"over_200", std::string(201, 'b'), std::nullopt},
    {"empty", "", std::nullopt},
    {"blanks_only", "   ", std::nullopt},
    {"leading_dash", "-o/tmp/x", std::nullopt},
    {"leading_dash_after_blanks", "  --exec", std::nullopt},
    {"inner_blank", "best video", std::nullopt},
    {"quote", "best\"", std::nullopt},
    {"single_quote", "b'", std::nullopt},
    {"line_break_inside", "b\nb", std::nullopt},
    {"semicolon", "b;rm", std::nullopt},
    {"non_ascii_letter", "bé", std::nullopt},
    {"fullwidth_digit", "\uFF11", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, FormatSelection, ::testing::ValuesIn(selection_cases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velloran
