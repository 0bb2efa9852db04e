/*
 * Checks the texts exchanged between the native host and the running program's bridge server. A
 * request is collected up to its line feed or a cap, then judged for form, token and origin, and a
 * refusal is sent back as one line of JSON. The bridge file, which carries the port, token and
 * pid, is written by bridge_info_text and read by parse_bridge_info, so the two are tested as a
 * pair. Token comparison and UTF-8 validity are tested by themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/protocol.h"
#include "json/utf8.h"
#include "native_host/bridge_client.h"
#include "native_host/extension_id.h"

namespace velloran::bridge {
namespace {

// One letter repeated, so a case can spoil a single position or the length and leave the rest
// equal.
const std::string kToken(64, 'a');
const std::string kOrigin = "chrome-extension://" + std::string(kChromiumExtensionId) + "/";

TEST(Envelope, TheServerJudgesEachRequest) {
  // Completes an object whose token was just written: it starts with a comma and closes both msg
  // and the object.
  const std::string ok_tail = R"(,"origin":")" + kOrigin + R"(","msg":{"type":"ping"}})";
  // Differs from kToken in the last character only, so a comparison that stopped early would
  // accept it.
  const std::string other_token = std::string(63, 'a') + "b";
  const struct {
    const char* name;
    std::string text;
    Verdict verdict;
  } cases[] = {
      {"complete", R"({"token":")" + kToken + "\"" + ok_tail + "\n", Verdict::pass},
      {"any order, extra member", R"({"msg":1,"extra":[],"origin":")" + kOrigin + R"(","token":")" + kToken + "\"}",
       Verdict::pass},
      {"array form", R"([")" + kToken + R"(",")" + kOrigin + R"(",null])", Verdict::pass},
      {"empty", "", Verdict::bad_request},
      {"only a line feed", "\n", Verdict::bad_request},
      {"missing msg", R"({"token":")" + kToken + R"(","origin":")" + kOrigin + "\"}", Verdict::bad_request},
      {"token twice", R"({"token":"x","token":")" + kToken + "\"" + ok_tail, Verdict::bad_request},
      {"repeated key inside msg", R"({"token":")" + kToken + R"(","origin":")" + kOrigin +
                                      R"(","msg":{"type":"add","type":"ping"}})",
       Verdict::bad_request},
      {"token not a string", R"({"token":1)" + ok_tail, Verdict::bad_request},
      {"text after the object", R"({"token":")" + kToken + "\"" + ok_tail + " x", Verdict::bad_request},
      {"wrong token, last character", R"({"token":")" + other_token + "\"" + ok_tail, Verdict::unauthorized},
      {"wrong token, first character", R"({"token":"b)" + std::string(63, 'a') + "\"" + ok_tail,
       Verdict::unauthorized},
      {"empty token", R"({"token":"")" + ok_tail, Verdict::unauthorized},
      {"foreign origin", R"({"token":")" + kToken + R"(","origin":"chrome-extension://abc/","msg":1})",
       Verdict::origin_not_allowed},
  };
  // A repeated key is a bad request even when the last value is right or the repeat is inside msg.
  // A well-formed request with the wrong token is unauthorized instead.
  for (const auto& c : cases) EXPECT_EQ(judge_request(c.text, false, kToken).verdict, c.verdict) << c.name;
  // The same text passes as the first case; here the flag alone, telling that collection stopped
  // at the cap, makes it a bad request.
  EXPECT_EQ(judge_request(cases[0].text, true, kToken).verdict, Verdict::bad_request) << "cut at the cap";
}

TEST(Envelope, RefusalsAreTheServersOwnTexts) {
  EXPECT_EQ(reply_line(refusal(Verdict::bad_request)), "{\"error\":\"bad request\",\"ok\":false}\n");
  EXPECT_EQ(reply_line(refusal(Verdict::unauthorized)), "{\"error\":\"unauthorized\",\"ok\":false}\n");
  EXPECT_EQ(reply_line(refusal(Verdict::origin_not_allowed)), "{\"error\":\"origin not allowed\",\"ok\":false}\n");
}

TEST(RequestCollector, StopsAtTheLineFeedOrTheCap) {
  RequestCollector line(16);
  EXPECT_FALSE(line.feed("abc"));
  // True means the request is finished. The line feed is kept in the text and what follows it is
  // dropped.
  EXPECT_TRUE(line.feed("de\nrest"));
  EXPECT_EQ(line.text(), "abcde\n");
  EXPECT_FALSE(line.over_cap());

  RequestCollector capped(8);
  EXPECT_FALSE(capped.feed("12345"));
  // Five bytes are already held, so only "678" fits under the cap of 8; the line feed comes too
  // late to complete the line.
  EXPECT_TRUE(capped.feed("6789\n"));
  EXPECT_EQ(capped.text(), "12345678");
  EXPECT_TRUE(capped.over_cap());

  RequestCollector feed_at_cap(4);
  EXPECT_TRUE(feed_at_cap.feed("abc\n"));  // the line feed fits exactly: a complete line
  EXPECT_FALSE(feed_at_cap.over_cap());
}

TEST(Token, ComparedWholeAndByLength) {
  EXPECT_TRUE(tokens_equal(kToken, kToken));
  // 63 equal letters: a token that is merely the beginning of the right one must not match, nor
  // may a longer one that starts with it.
  EXPECT_FALSE(tokens_equal(kToken.substr(1), kToken));
  EXPECT_FALSE(tokens_equal(kToken + "a", kToken));
  std::string last = kToken;
  last.back() = 'b';
  EXPECT_FALSE(tokens_equal(last, kToken));
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(json::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: a sequence cut short, an overlong "/", the surrogate U+D800, U+110000 just past the
  // last code point, a lone continuation byte, and three-byte form missing its third byte.
  for (const std::string bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82"})
    EXPECT_FALSE(json::is_valid_utf8(bad));
}

TEST(BridgeFile, WrittenCompactInOrderAndReadBackInAnyForm) {
  // Members keep the order port, token, pid, unlike the replies above, whose keys are sorted.
  const std::string text = bridge_info_text(40123, kToken, 4242);
  EXPECT_EQ(text, "{\"port\":40123,\"token\":\"" + kToken + "\",\"pid\":4242}");
  const auto info = native_host::parse_bridge_info(text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 40123);
  EXPECT_EQ(info->token, kToken);
  EXPECT_EQ(info->pid, 4242u);

  // Reading checks form only: port 0 and a one-letter token are accepted, and so are unknown
  // members, another order and surrounding blanks. The array form takes port, token, pid by
  // position.
  EXPECT_TRUE(native_host::parse_bridge_info(R"( {"pid":1,"extra":true,"token":"t","port":0} )"));
  EXPECT_TRUE(native_host::parse_bridge_info(R"([80,"t",7])"));
  // 65536 is one above the largest 16-bit port, and 80.0 is refused because the port must be
  // written as an integer. A missing pid or trailing text also refuses the whole file.
  for (const auto* bad : {R"({"port":80,"token":"t"})", R"({"port":65536,"token":"t","pid":1})",
                          R"({"port":-1,"token":"t","pid":1})", R"({"port":80.0,"token":"t","pid":1})",
                          R"({"port":80,"token":5,"pid":1})", R"({"port":80,"token":"t","pid":1} x)", ""})
    EXPECT_FALSE(native_host::parse_bridge_info(bad)) << bad;
}

}  // namespace
}  // namespace velloran::bridge
