/*
 * Checks the native host's framing, in which a four-byte length comes before a JSON body, in both
 * directions. Input reaches read_frame through a ReadSome callback, so the tests can split it, end
 * it early or make it fail, and the FrameStop returned tells how reading ended. Replies go through
 * encode_frame, whose bytes are compared whole. The nesting limit of the strict parser and the
 * time limit chosen from a message's type are checked on their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "native_host/frame.h"
#include "native_host/strict_json.h"

namespace velloran::native_host {
namespace {

// Writes the length lowest byte first: 41 is 0x29 and gives 29 00 00 00.
std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// A reader over fixed bytes, handing them out in small pieces as a pipe may.
ReadSome over(const std::string& bytes, std::size_t piece = 3) {
  // The position is shared because a ReadSome may be copied: copies go on from the same place, and
  // the lambda can advance it without being mutable.
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at, piece](char* data, std::size_t size) -> long {
    // Once the bytes are used up this is 0, which the reader takes as the end of input, as with
    // read().
    const std::size_t n = std::min({size, piece, bytes.size() - *at});
    std::memcpy(data, bytes.data() + *at, n);
    *at += n;
    return static_cast<long>(n);
  };
}

TEST(Frame, ReadsAndStopsAsTheFramingSays) {
  // The two quotes count towards the body, so its length is exactly kMaxMessageBytes.
  const std::string max_body = "\"" + std::string(kMaxMessageBytes - 2, 'a') + "\"";
  const struct {
    const char* name;
    std::string input;
    FrameStop stop;
  } cases[] = {
      {"one message", le32(15) + R"({"type":"ping"})", FrameStop::none},
      {"white space around", le32(6) + " [1] \n", FrameStop::none},
      {"exactly the cap", le32(kMaxMessageBytes) + max_body, FrameStop::none},
      {"one over the cap, body unread", le32(kMaxMessageBytes + 1), FrameStop::too_large},
      {"no input", "", FrameStop::end},
      {"inside the length", std::string("\x05\x00", 2), FrameStop::end},
      {"inside the body", le32(10) + "{\"a\"", FrameStop::truncated},
      {"empty body", le32(0), FrameStop::not_json},
      {"not json", le32(3) + "abc", FrameStop::not_json},
      {"trailing text", le32(4) + "{} x", FrameStop::not_json},
      {"two values", le32(5) + "{} {}", FrameStop::not_json},
      {"repeated key", le32(13) + R"({"a":1,"a":2})", FrameStop::not_json},
      {"repeated key deep", le32(19) + R"({"x":[{"a":1,"a":2}]})", FrameStop::not_json},
      {"invalid UTF-8", le32(4) + "\"\xff\xfe\"", FrameStop::not_json},
  };
  for (const auto& c : cases) {
    // Pieces of 3 bytes split even the four-byte length, so the refused inputs also test that
    // partial reads are joined. Input ending inside the length counts as end, but inside the body
    // as truncated; the oversized case supplies no body, so trying to read one would not give
    // too_large.
    const FrameRead r = read_frame(over(c.input, c.stop == FrameStop::none ? 4096 : 3));
    EXPECT_EQ(r.stop, c.stop) << c.name;
  }
}

TEST(Frame, ReadErrorEndsTheHost) {
  const ReadSome failing = [](char*, std::size_t) -> long { return -1; };
  EXPECT_EQ(read_frame(failing).stop, FrameStop::read_error);
}

TEST(Frame, NestingBeyondTheLimitIsRefusedNotCrashed) {
  // Exactly kMaxJsonDepth open brackets are still accepted; 200,000 balanced ones must come back
  // as a refusal instead of exhausting the stack.
  EXPECT_TRUE(parse_strict_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  const std::string deep(200'000, '[');
  EXPECT_FALSE(parse_strict_json(deep + std::string(200'000, ']')));
}

TEST(Frame, RepliesAreCompactSortedAndCapped) {
  const std::string refusal = encode_frame(nlohmann::json{{"ok", false}, {"error", "origin not allowed"}});
  // The JSON is 41 bytes (0x29), which with the four length bytes makes the 45 checked next. The
  // explicit 4 keeps the zero bytes in the std::string.
  EXPECT_EQ(refusal, std::string("\x29\x00\x00\x00", 4) + R"({"error":"origin not allowed","ok":false})");
  EXPECT_EQ(refusal.size(), 45u);

  // A string reply of exactly 1,000,000 bytes of JSON text passes; one byte more is replaced.
  const nlohmann::json exact = std::string(kMaxReplyBytes - 2, 'x');
  EXPECT_EQ(encode_frame(exact).size(), 4 + kMaxReplyBytes);
  // One letter more than above: with its quotes the text is kMaxReplyBytes + 1 long, so the error
  // object is sent in its place.
  const nlohmann::json over = std::string(kMaxReplyBytes - 1, 'x');
  EXPECT_EQ(encode_frame(over).substr(4), R"({"error":"response too large","ok":false})");
}

TEST(Frame, OnlyAnExactProbeWaitsLonger) {
  // The type must be the string "probe" inside an object, in lower case; other shapes, even a bare
  // "probe" string, get the usual 10 and must not throw.
  EXPECT_EQ(message_time_limit(nlohmann::json{{"type", "probe"}}), 90);
  for (const auto* text : {R"({"type":"Probe"})", R"({"type":["probe"]})", "[1,2]", R"({"kind":"probe"})", "\"probe\""})
    EXPECT_EQ(message_time_limit(nlohmann::json::parse(text)), 10) << text;
}

}  // namespace
}  // namespace velloran::native_host
