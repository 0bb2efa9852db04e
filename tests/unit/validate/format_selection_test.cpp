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

TEST_P(FormatSelection, AcceptsWhatFormatIdsHoldButNoOption) {
  EXPECT_EQ(accept_format_selection(GetParam().text), GetParam().accepted);
}

const SelectionCase selection_cases[] = {
    {"letters_star_plus_slash", "bv*+ba/b", "bv*+ba/b"},
    {"full_alphabet", "bestvideo[height<=720][ext!=webm]+bestaudio/best:_,.-=",
     "bestvideo[height<=720][ext!=webm]+bestaudio/best:_,.-="},
    {"trimmed", "  137+140\u3000", "137+140"},
    // Format ids of DASH and HLS pages as the engine keeps them, in the selectors the list offers.
    {"at_sign", "video@720+bestaudio[ext=m4a]/video@720+bestaudio", "video@720+bestaudio[ext=m4a]/video@720+bestaudio"},
    {"hash_and_percent", "hls-v1#a%20b", "hls-v1#a%20b"},
    {"non_ascii_letter", "b\u00e9", "b\u00e9"},
    {"other_script", "\u89c6\u9891-720", "\u89c6\u9891-720"},
    {"fullwidth_digit", "\uFF11", "\uFF11"},
    {"quotes_and_semicolon", "b'\";rm", "b'\";rm"},
    {"at_limit", std::string(1000, 'b'), std::string(1000, 'b')},
    {"over_limit", std::string(1001, 'b'), std::nullopt},
    {"empty", "", std::nullopt},
    {"blanks_only", "   ", std::nullopt},
    {"leading_dash", "-o/tmp/x", std::nullopt},
    {"leading_dash_after_blanks", "  --exec", std::nullopt},
    {"inner_blank", "best video", std::nullopt},
    {"inner_no_break_space", "best\u00a0video", std::nullopt},
    {"line_break_inside", "b\nb", std::nullopt},
    {"control_character", std::string("b\x01b"), std::nullopt},
    {"delete_character", "b\x7f", std::nullopt},
    {"c1_control", "b\u0085b", std::nullopt},
    {"bidi_override", "b\u202eb", std::nullopt},
    {"not_utf8", "b\xff", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, FormatSelection, ::testing::ValuesIn(selection_cases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velloran
