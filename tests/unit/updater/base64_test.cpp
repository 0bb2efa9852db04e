#include <gtest/gtest.h>

#include <string>

#include "updater/base64.h"

namespace velloran::updater {
namespace {

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, CanonicalTextsDecode) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [text, bytes] : cases) {
    const auto out = decode_base64(text);
    ASSERT_TRUE(out) << text;
    EXPECT_EQ(text_of(*out), bytes) << text;
  }
}

TEST(Base64, LooseFormsAreRefused) {
  for (const char* text : {
           "Zg",          // padding missing
           "Zg=",         // padding short
           "Zh==",        // bits under the padding not zero
           "Zm9=",        // the same with one "="
           "Zm 9v",       // white space inside
           "Zm9v\n",      // a line break
           "Zg==Zg==",    // padding in the middle
           "Z===",        // three "="
           "====",
           "Zm9-",        // URL-safe alphabet
           "Zm9_",
           "Zm9v!A==",
       }) {
    EXPECT_FALSE(decode_base64(text)) << text;
  }
}

}  // namespace
}  // namespace velloran::updater
