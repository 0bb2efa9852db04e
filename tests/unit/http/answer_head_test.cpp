/*
 * Feeds hand-built response heads to read_answer_head and to ResponseHead::header and checks what
 * comes back, with no connection involved. A head is a status, a URL and a list of name and value
 * pairs whose order stands for the order of the header lines, so repeated names can be tested. Two
 * levels are checked: single fields such as length and unsatisfied_total, and the conclusions of
 * span() and placeable(), which weigh several headers against each other.
 */
#include <gtest/gtest.h>

#include "http/answer_head.h"

using namespace velloran;

// What an answer's head says of its body, and which spans can be placed in a file: none whose
// numbers would wrap around or reach past the largest file, none whose length disagrees.
TEST(AnswerHead, SpansLengthsAndCodings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // The number of bytes, both ends included: "bytes 10-19" is 19 - 10 + 1 = 10. The end
    // 18446744073709551615 from 0 would make 2^64, which wraps to 0 and would then agree with a
    // content-length of 0; that is why it must give no span.
    std::optional<std::uint64_t> span;
    // Needs a span, and a content-length equal to it if one applies. The limit is a file of 2^63 -
    // 1 bytes: a last byte at 9223372036854775806 just fits, one at 9223372036854775807 does not.
    // The encoded flag is separate, so a gzip answer can be placeable and encoded at once.
    bool placeable;
    bool encoded;
  } cases[] = {
      {"a span and its length", {{"content-range", "bytes 10-19/100"}, {"content-length", "10"}}, 10, true, false},
      {"a span without a length (chunked or to the close)", {{"content-range", "bytes 10-19/*"}}, 10, true, false},
      {"a length 1000 bytes short", {{"content-range", "bytes 0-4999/5000"}, {"content-length", "4000"}}, 5000,
       false, false},
      {"a length past the span", {{"content-range", "bytes 0-9/5000"}, {"content-length", "65546"}}, 10, false, false},
      {"the largest span wraps to 0 and is none",
       {{"content-range", "bytes 0-18446744073709551615/*"}, {"content-length", "0"}}, std::nullopt, false, false},
      {"a span ending at the largest file length",
       {{"content-range", "bytes 0-9223372036854775807/*"}}, std::nullopt, false, false},
      {"the last byte a file can hold", {{"content-range", "bytes 9223372036854775806-9223372036854775806/*"}}, 1,
       true, false},
      {"an end below its start", {{"content-range", "bytes 9-5/100"}}, std::nullopt, false, false},
      {"an end past its own total", {{"content-range", "bytes 0-100/100"}}, std::nullopt, false, false},
      {"no range", {{"content-length", "10"}}, std::nullopt, false, false},
      {"a transfer coding wins over the length",
       {{"content-range", "bytes 0-9/100"}, {"transfer-encoding", "chunked"}, {"content-length", "7"}}, 10, true,
       false},
      {"gzip", {{"content-range", "bytes 0-9/100"}, {"content-encoding", "gzip"}}, 10, true, true},
      {"identity is no coding", {{"content-range", "bytes 0-9/100"}, {"content-encoding", "Identity"}}, 10, true,
       false},
      {"a list with a coding", {{"content-encoding", "identity, br"}}, std::nullopt, false, true},
      // The lines of one name are one list: a compressing proxy adds its own line after the origin's.
      {"a coding on a second line",
       {{"content-range", "bytes 0-9/100"}, {"content-encoding", "identity"}, {"content-encoding", "gzip"}}, 10, true,
       true},
      {"a coding sent as a transfer coding",
       {{"content-range", "bytes 0-9/100"}, {"transfer-encoding", "gzip, chunked"}}, 10, true, true},
      {"a transfer coding on a line of its own",
       {{"content-range", "bytes 0-9/100"}, {"transfer-encoding", "chunked"}, {"transfer-encoding", "GZIP"}}, 10,
       true, true},
      {"chunked is only framing", {{"content-range", "bytes 0-9/100"}, {"transfer-encoding", "Chunked"}}, 10, true,
       false},
  };
  // Every case is read as a 206, even those without a content-range, so the outcome depends on the
  // headers alone.
  for (const auto& c : cases) {
    const auto a = read_answer_head(ResponseHead{206, "http://h/f", c.headers});
    EXPECT_EQ(a.span(), c.span) << c.name;
    EXPECT_EQ(a.placeable(), c.placeable) << c.name;
    EXPECT_EQ(a.encoded, c.encoded) << c.name;
  }
}

TEST(AnswerHead, RefusedRangesAndLengths) {
  const auto refused = [](std::string value) {
    return read_answer_head(ResponseHead{416, "", {{"content-range", std::move(value)}}}).unsatisfied_total;
  };
  // A total of 0 is a real answer, an empty file, and must stay distinct from no total.
  EXPECT_EQ(refused("bytes */0"), 0u);
  EXPECT_EQ(refused(" bytes */1048576 "), 1048576u);
  EXPECT_EQ(refused("bytes */*"), std::nullopt);
  // A range with positions is not the refused form, so its total of 2 is not taken.
  EXPECT_EQ(refused("bytes 0-1/2"), std::nullopt);
  EXPECT_EQ(refused("bytes */x"), std::nullopt);

  // Lengths that disagree raise the flag, and the first one, 5, is still the one kept.
  const auto two = read_answer_head(ResponseHead{200, "", {{"content-length", "5"}, {"content-length", "6"}}});
  EXPECT_TRUE(two.two_lengths);
  EXPECT_EQ(two.length, 5u);
  // With a transfer coding the body's end comes from the framing, so both lengths are dropped and
  // their disagreement no longer counts.
  const auto framed = read_answer_head(
      ResponseHead{200, "", {{"transfer-encoding", "chunked"}, {"content-length", "5"}, {"content-length", "6"}}});
  EXPECT_FALSE(framed.two_lengths);
  EXPECT_EQ(framed.length, std::nullopt);
  EXPECT_TRUE(framed.framed_by_coding);
  // One length repeated on two lines (a proxy that adds its own) is that length.
  const auto repeated = read_answer_head(ResponseHead{200, "", {{"content-length", "5"}, {"content-length", "5"}}});
  EXPECT_FALSE(repeated.two_lengths);
  EXPECT_EQ(repeated.length, 5u);
}

// Every header read is the list of its lines; a line that is not usable makes the header unusable.
TEST(AnswerHead, LinesOfOneNameAreOneList) {
  // Lines of different names are mixed on purpose: the lines of one name need not be neighbours to
  // be joined.
  const ResponseHead head{200,
                          "",
                          {{"accept-ranges", "none"},
                           {"etag", "\"a\""},
                           {"accept-ranges", "bytes"},
                           {"etag", "\"a\""},
                           {"x-bad", "ok"},
                           {"x-bad", "caf\xc3\xa9"}}};
  // Different values are joined in the order of their lines, while a value repeated unchanged,
  // like the etag, stays a single one.
  EXPECT_EQ(head.header("accept-ranges"), "none, bytes");
  EXPECT_EQ(head.header("etag"), "\"a\"");
  // The usable first line "ok" does not save the header. The result equals that of an absent
  // header, so a caller sees no difference between the two.
  EXPECT_EQ(head.header("x-bad"), std::nullopt);
  EXPECT_EQ(head.header("date"), std::nullopt);
}
