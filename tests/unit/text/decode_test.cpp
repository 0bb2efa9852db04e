/*
 * Checks decode_to_utf8, which turns bytes plus an encoding label into UTF-8 text, or into an
 * empty optional when the label is unknown. A table pins exact bytes for byte-order marks,
 * malformed input and single encodings. A second test feeds one long ASCII text to each encoding
 * named in the JSON fixture, and a third sends four-byte UTF-16 characters through in bulk. The
 * tests share no state, so they can run in any order.
 */
#include "text/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace velloran::text {
namespace {

using namespace std::string_literals;

TEST(Decode, TableOfEncodingsBomsAndInvalidInput) {
  struct Case {
    std::string_view what;
    std::string label;
    std::string bytes;
    // An empty optional means that the label was refused. An empty string is a successful decode
    // of nothing, so the two must not be merged.
    std::optional<std::string> utf8;
  };
  // Rows with a zero byte need the s suffix, since a plain literal would end at the first zero.
  // Literals are split where the next letter is a hex digit: "\xFE" "a" would otherwise read on
  // into the escape. For the surrogate pair D83D DE00, 0x10000 + (0x3D << 10) + 0x200 gives
  // U+1F600, which is F0 9F 98 80 in UTF-8.
  const Case cases[] = {
      {"plain UTF-8", "utf-8", "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"empty input", "utf-8", "", ""},
      {"truncated sequence at the end", "utf-8", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"lone continuation bytes each replaced", "utf-8", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate replaced byte by byte", "utf-8", "\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "utf-8", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-8 BOM dropped", "utf-8", "\xEF\xBB\xBFx", "x"},
      {"only the first BOM is dropped", "utf-8", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"UTF-8 BOM beats the label", "windows-1252", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"UTF-16LE BOM beats the label", "utf-8", "\xFF\xFE" "a\0\xAC\x20"s, "a\xE2\x82\xAC"},
      {"UTF-16BE BOM beats the label", "latin1", "\xFE\xFF\0a\x20\xAC"s, "a\xE2\x82\xAC"},
      {"UTF-16LE without BOM", "utf-16le", "a\0b\0"s, "ab"},
      {"UTF-16BE surrogate pair", "utf-16be", "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {"UTF-16 odd trailing byte", "utf-16le", "a\0b"s, "a\xEF\xBF\xBD"},
      {"UTF-16 lone high surrogate", "utf-16le", "\x3D\xD8" "a\0"s, "\xEF\xBF\xBD" "a"},
      {"windows-1252 euro and quotes", "latin1", "\x80\x93x\x94", "\xE2\x82\xAC\xE2\x80\x9Cx\xE2\x80\x9D"},
      {"windows-1252 unassigned bytes are C1 controls", "windows-1252", "\x81\x8D\x8F\x90\x9D",
       "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"other Windows code pages pass C1 bytes through too", "windows-1250", "\x81\x83\x8A",
       "\xC2\x81\xC2\x83\xC5\xA0"},
      {"ISO-8859-2", "latin2", "\xB1\xE6", "\xC4\x85\xC4\x87"},
      {"ISO-8859-16 (our own table)", "iso-8859-16", "\xA4\xAA\xDE\xFF",
       "\xE2\x82\xAC\xC8\x98\xC8\x9A\xC3\xBF"},
      {"KOI8-R", "koi8-r", "\xC1\xC2", "\xD0\xB0\xD0\xB1"},
      {"windows-1251", "cp1251", "\xC0\xFF", "\xD0\x90\xD1\x8F"},
      {"Shift_JIS", "sjis", "\x82\xA0\x93\xFA", "\xE3\x81\x82\xE6\x97\xA5"},
      {"Shift_JIS backslash byte is a backslash", "shift_jis", "\x5C", "\\"},
      {"Shift_JIS lone lead byte at the end", "shift_jis", "a\x82", "a\xEF\xBF\xBD"},
      {"EUC-JP", "euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
      {"ISO-2022-JP", "iso-2022-jp", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
      {"GBK through gb18030", "gbk", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"gb18030 four-byte form", "gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"Big5", "big5", "\xA4\xA4", "\xE4\xB8\xAD"},
      {"EUC-KR", "euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
      {"x-user-defined high bytes", "x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"replacement: anything is one U+FFFD", "iso-2022-kr", "abc", "\xEF\xBF\xBD"},
      {"replacement: empty stays empty", "hz-gb-2312", "", ""},
      {"BOM beats even the replacement label", "iso-2022-kr", "\xEF\xBB\xBFok", "ok"},
      {"unknown label", "klingon", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // Compares optional with optional, so a refused label and a wrong text both fail here.
    EXPECT_EQ(decode_to_utf8(c.bytes, c.label), c.utf8);
  }
}

TEST(Decode, EveryEncodingReadsAsciiAndLargeInputs) {
  std::ifstream file(std::string(VELLORAN_FIXTURES_DIR) + "/text/encodings.json");
  auto groups = nlohmann::json::parse(file);
  // Larger than one internal chunk, so that chunk boundaries are crossed.
  std::string ascii;
  // Nine bytes times 5000 is 45,000, an even number, so the UTF-16 decoders see no odd trailing
  // byte.
  for (int i = 0; i < 5000; ++i) ascii += "Text 123.";
  for (const auto& group : groups) {
    for (const auto& encoding : group["encodings"]) {
      std::string name = encoding["name"];
      SCOPED_TRACE(name);
      auto decoded = decode_to_utf8(ascii, name);
      // Fatal, because the value is dereferenced below; the encodings after a refused one are then
      // not tried.
      ASSERT_TRUE(decoded.has_value());
      // This encoding turns any non-empty input into a single U+FFFD, however long the input is.
      if (name == "replacement") {
        EXPECT_EQ(*decoded, "\xEF\xBF\xBD");
      } else if (name == "UTF-16LE" || name == "UTF-16BE") {
        // 45,000 bytes make 22,500 units, each three bytes long in UTF-8: 67,500 in all.
        EXPECT_EQ(decoded->size(), ascii.size() / 2 * 3);  // pairs of bytes become CJK-range units
      } else {
        EXPECT_EQ(*decoded, ascii);
      }
    }
  }
}

TEST(Decode, SupplementaryCharactersAcrossChunkBoundaries) {
  // 20,000 emoji in UTF-16LE: surrogate pairs land on every possible chunk boundary.
  std::string bytes;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    // The suffix keeps the zero byte; without it two of the four bytes would be appended and the
    // text would no longer be pairs.
    bytes += "\x3D\xD8\x00\xDE"s;
    expected += "\xF0\x9F\x98\x80";
  }
  EXPECT_EQ(decode_to_utf8(bytes, "utf-16le"), expected);
}

}  // namespace
}  // namespace velloran::text
