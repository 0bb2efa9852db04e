/*
 * Checks encoding_for_label, which maps a label to the name of its encoding or to an empty
 * optional. One test walks the JSON fixture of encodings and their labels; the other is a table of
 * spellings, whitespace and labels that must be refused.
 */
#include "text/encoding_labels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace velloran::text {
namespace {

// The check is non-fatal because gtest's ASSERT macros need a void function. If the file can't be
// read, the parse that follows throws and so ends the test.
nlohmann::json load_encodings() {
  std::ifstream file(std::string(VELLORAN_FIXTURES_DIR) + "/text/encodings.json");
  EXPECT_TRUE(file.good());
  return nlohmann::json::parse(file);
}

TEST(EncodingLabels, EveryPublishedLabelNamesItsEncoding) {
  int labels = 0;
  // The loop keeps the returned JSON alive until it ends, so the references into it stay valid.
  for (const auto& group : load_encodings()) {
    for (const auto& encoding : group["encodings"]) {
      std::string name = encoding["name"];
      for (const auto& label : encoding["labels"]) {
        SCOPED_TRACE(label.get<std::string>());
        EXPECT_EQ(encoding_for_label(label.get<std::string>()), name);
        ++labels;
      }
    }
  }
  // Guards against an empty or shrunken fixture, with which the loops would pass without checking
  // much.
  EXPECT_GT(labels, 200);
}

TEST(EncodingLabels, CaseAndSurroundingWhitespaceDoNotMatter) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> encoding;
  };
  // The last row gives its length, 6, so that the zero byte is part of the label; without the
  // length the view would be plain "utf-8" and match.
  const Case cases[] = {
      {"UTF-8", "UTF-8"},
      {"  utf8\t\n", "UTF-8"},
      {"\fLaTiN1\r", "windows-1252"},    // latin1 means windows-1252 on the web
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"Shift_JIS", "Shift_JIS"},
      {"x-sjis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"x-user-defined", "x-user-defined"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"utf 8", std::nullopt},           // inner whitespace is not trimmed
      {"utf-8\v", std::nullopt},         // vertical tab is not ASCII whitespace here
      {"utf-7", std::nullopt},
      {"unicode-1-1-utf-8x", std::nullopt},
      {std::string_view("utf-8\0", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    EXPECT_EQ(encoding_for_label(c.label), c.encoding);
  }
}

}  // namespace
}  // namespace velloran::text
