/*
 * Checks domain names on their way to ASCII and the percent coding of URL text, both with tables.
 * domain_to_ascii gives a result or nothing, while percent_decode has no failure and copies what
 * it cannot decode. The encoder runs one sample through each set, so the rows can be compared with
 * each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "url/idna.h"
#include "url/percent_encoding.h"

namespace velloran::url {
namespace {

TEST(DomainToAscii, Table) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> ascii;
  };
  // An all-ASCII name is just lower-cased, so "xn--a" passes, yet the same label fails once
  // another label holds Unicode. Some literals are split after a hex escape because the next
  // letter, a or b, would be read as one more hex digit.
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"xn--nxasmm1c.com", "xn--nxasmm1c.com"},  // ASCII is taken as written
      {"XN--a", "xn--a"},
      {"\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.com", "xn--nxasmm1c.com"},  // final sigma kept
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},  // nontransitional: sharp s kept
      {"\xEF\xBC\xA1\xEF\xBC\xA2.com", "ab.com"},  // full-width letters fold
      {"a\xE3\x80\x82" "b", "a.b"},  // ideographic full stop separates labels
      {"-lead.\xC3\xA9", "-lead.xn--9ca"},  // hyphen rules are not enforced
      {"x..\xC3\xA9", "x..xn--9ca"},        // nor empty labels
      {"xn--a.\xC3\xA9", std::nullopt},     // broken Punycode beside Unicode fails
      {"\xD9\x8A" "a", std::nullopt},       // mixed-direction label
      {"\xE2\x80\x8C" "x", std::nullopt},   // joiner outside its context
      {"\xEF\xBF\xBD", std::nullopt},
      {"\xC2\xAD", std::nullopt},           // maps to the empty string
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(domain_to_ascii(c.input), c.ascii);
  }
}

TEST(PercentEncoding, DecodeLeavesBrokenEscapesAlone) {
  struct Case {
    std::string_view input;
    std::string decoded;
  };
  // In "%%41" the first "%" is not followed by two hex digits, so it stays, and decoding resumes
  // at the next character: "%41" gives "A", in all "%A".
  const Case cases[] = {
      {"%41%62", "Ab"},
      {"%4a%4A", "JJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%zz", "a%zz"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xFF"},  // bytes, not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(percent_decode(c.input), c.decoded);
  }
}

TEST(PercentEncoding, EachSetEscapesItsOwnCharacters) {
  // Control bytes and non-ASCII bytes are escaped by every set, so the rows differ in the
  // printable characters alone.
  const std::string_view sample = " \"#'<>?^`{}/:;=@[\\]|$%&+,!()~\x01\x7F\xC3\xA9";
  struct Case {
    EncodeSet set;
    std::string_view encoded;
  };
  // Just component and form turn "%" into "%25"; the other sets leave it, so escapes already in
  // the text are not escaped twice. special_query differs from query in the single quote.
  const Case cases[] = {
      {EncodeSet::c0_control, " \"#'<>?^`{}/:;=@[\\]|$%&+,!()~%01%7F%C3%A9"},
      {EncodeSet::fragment, "%20%22#'%3C%3E?^%60{}/:;=@[\\]|$%&+,!()~%01%7F%C3%A9"},
      {EncodeSet::query, "%20%22%23'%3C%3E?^`{}/:;=@[\\]|$%&+,!()~%01%7F%C3%A9"},
      {EncodeSet::special_query, "%20%22%23%27%3C%3E?^`{}/:;=@[\\]|$%&+,!()~%01%7F%C3%A9"},
      {EncodeSet::path, "%20%22%23'%3C%3E%3F%5E%60%7B%7D/:;=@[\\]|$%&+,!()~%01%7F%C3%A9"},
      {EncodeSet::userinfo,
       "%20%22%23'%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!()~%01%7F%C3%A9"},
      {EncodeSet::component,
       "%20%22%23'%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()~%01%7F%C3%A9"},
      {EncodeSet::form,
       "%20%22%23%27%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%28%29%7E%01%"
       "7F%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.set));
    EXPECT_EQ(percent_encode(sample, c.set), c.encoded);
  }
}

}  // namespace
}  // namespace velloran::url
