#include "safe_path/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace velloran {
namespace {

struct NameCase {
  const char* label;
  std::string raw;
  std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SanitizeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizeName, GivesTheExpectedName) {
  EXPECT_EQ(sanitize_file_name(GetParam().raw), GetParam().expected);
}

const NameCase name_cases[] = {
    {"plain", "report.pdf", "report.pdf"},
    // Only the last component survives, whichever separator a sender used.
    {"windows_path", "C:\\Users\\me\\Desktop\\evil.exe", "evil.exe"},
    {"climbing_path", "../../a.txt", "a.txt"},
    {"mixed_separators", "a/b\\c.txt", "c.txt"},
    {"ends_in_separator", "folder/", "download"},
    {"backslash_only", "\\", "download"},
    {"dot", ".", "download"},
    {"dot_dot", "..", "download"},
    {"dots_and_blanks_only", " . .. ", "download"},
    {"empty", "", "download"},
    // Forbidden and invisible characters become "_" in place.
    {"question_mark", "what?.txt", "what_.txt"},
    {"windows_forbidden", "a\"b*c:d<e>f|g", "a_b_c_d_e_f_g"},
    {"rtl_override", "invoice\u202Etxt.exe", "invoice_txt.exe"},
    {"bidi_marks_and_isolates", "a\u200Eb\u200Fc\u202Ad\u2066e\u2069f", "a_b_c_d_e_f"},
    {"tab_is_not_a_blank", "a\tb", "a_b"},
    {"line_breaks", "a\r\nb", "a__b"},
    {"nul_byte", std::string("a\0b", 3), "a_b"},
    {"del", "a\x7F" "b", "a_b"},
    {"c1_controls_stay", "a\u0080b", "a\u0080b"},
    // White space folds to single blanks, and dots and blanks go from both ends.
    {"blank_runs", "  my   file .txt ", "my file .txt"},
    {"unicode_blanks", "a\u00A0\u3000b", "a b"},
    {"leading_dots", "...hidden", "hidden"},
    {"trailing_dots_and_blanks", "name. . ..", "name"},
    {"trailing_dot_after_extension", "setup.exe.", "setup.exe"},
    // Device names of Windows get a "_" in front; look-alikes do not.
    {"aux", "aux", "_aux"},
    {"con_txt", "CON.txt", "_CON.txt"},
    {"com1_double_extension", "Com1.tar.gz", "_Com1.tar.gz"},
    {"nul_txt", "nul.txt", "_nul.txt"},
    {"lpt3", "Lpt3", "_Lpt3"},
    {"auxiliary", "auxiliary.txt", "auxiliary.txt"},
    {"com0", "com0.txt", "com0.txt"},
    {"com10", "COM10", "COM10"},
    {"console", "CONSOLE", "CONSOLE"},
    {"device_after_leading_dots", "..con.txt", "_con.txt"},
    // Invalid UTF-8 must not survive into a name that is stored as JSON text.
    {"invalid_utf8", "a\xFF" "b.txt", "a\uFFFDb.txt"},
    {"non_ascii_kept", "Grüße 日本.txt", "Grüße 日本.txt"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeName, ::testing::ValuesIn(name_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// A title is one name: its separators stay visible instead of cutting off what came before them.
TEST(SanitizeTitle, SeparatorsBecomeVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"Lecture 1/2 - Algebra", "Lecture 1_2 - Algebra"},
      {"Part 1/2", "Part 1_2"},
      {"Part 2/2", "Part 2_2"},
      {"a\\b", "a_b"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"/", "_"},
      {"AC/DC: Live?", "AC_DC_ Live_"},
      {"con/x", "con_x"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(sanitize_title(title), name) << title;
}

struct LongCase {
  const char* label;
  std::string raw;
  std::size_t expected_size;
  std::string expected_ending;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.label; }

class SanitizeLongName : public ::testing::TestWithParam<LongCase> {};

TEST_P(SanitizeLongName, IsCutToTheLimit) {
  const auto name = sanitize_file_name(GetParam().raw);
  EXPECT_EQ(name.size(), GetParam().expected_size);
  EXPECT_TRUE(name.ends_with(GetParam().expected_ending)) << name;
}

const LongCase long_cases[] = {
    {"exactly_at_limit", std::string(176, 'a') + ".txt", 180, "a.txt"},
    {"short_extension_kept", std::string(296, 'a') + ".mkv", 180, std::string(176, 'a') + ".mkv"},
    {"twelve_byte_extension_kept", std::string(300, 'a') + "." + std::string(11, 'e'), 180,
     "a." + std::string(11, 'e')},
    // From 13 bytes on the "extension" is just part of the name and goes with the cut.
    {"thirteen_byte_extension_dropped", std::string(300, 'a') + "." + std::string(12, 'e'), 180,
     "aaaa"},
    {"no_extension", std::string(300, 'x'), 180, "x"},
    // 3-byte characters: 176 bytes do not end on a character boundary, 174 do.
    {"cut_moves_to_character_start", [] {
       std::string s;
       for (int i = 0; i < 100; ++i) s += "\u65E5";
       return s + ".txt";
     }(), 178, "\u65E5.txt"},
    // Blanks and dots in front of the kept extension are removed after the cut.
    {"blank_before_cut", std::string(175, 'a') + " b" + std::string(100, 'c') + ".txt", 179,
     std::string(175, 'a') + ".txt"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SanitizeLongName, ::testing::ValuesIn(long_cases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velloran
