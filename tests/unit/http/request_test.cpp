/*
 * Checks the exact header list built for a request and the message shown for each kind of request
 * error. Headers are compared as a vector of pairs, so their order and spelling count as much as
 * their values.
 */
#include <gtest/gtest.h>

#include "http/error_text.h"
#include "http/request.h"

using namespace velloran;

TEST(RequestHeaders, OrderRangeAndOrigin) {
  // The "user-agent" extra gives way to "UA", while "accept" is kept beside the default Accept.
  // The authorization and the cookie appear only in rows whose URL has the same origin.
  RequestFields fields{"UA", "k=v", {{"accept", "x/y"}, {"authorization", "Basic z"}, {"user-agent", "no"}}};
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string url;
    // Both ends are inclusive: {5, 9} gives bytes=5-9. A missing end asks for the rest, so {0, {}}
    // gives bytes=0-, and no range at all leaves the header out.
    std::optional<ByteRange> range;
    H expected;
  } cases[] = {
      {"same origin, open range", "http://h/f", ByteRange{0, {}},
       H{{"User-Agent", "UA"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}, {"accept", "x/y"},
         {"authorization", "Basic z"}, {"Cookie", "k=v"}, {"Range", "bytes=0-"}}},
      {"default port is the same origin, closed range", "HTTP://H:80/g", ByteRange{5, 9},
       H{{"User-Agent", "UA"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}, {"accept", "x/y"},
         {"authorization", "Basic z"}, {"Cookie", "k=v"}, {"Range", "bytes=5-9"}}},
      {"other host", "http://cdn/f", std::nullopt,
       H{{"User-Agent", "UA"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}, {"accept", "x/y"}}},
      {"other scheme", "https://h/f", std::nullopt,
       H{{"User-Agent", "UA"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}, {"accept", "x/y"}}},
      {"other port", "http://h:8080/f", std::nullopt,
       H{{"User-Agent", "UA"}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}, {"accept", "x/y"}}},
  };
  for (const auto& c : cases) {
    const auto r = request_headers(fields, c.url, c.range, "http://h/f");
    EXPECT_EQ(r.headers, c.expected) << c.name;
    EXPECT_TRUE(r.refused.empty()) << c.name;
  }
}

TEST(RequestErrorText, Kinds) {
  using K = RequestError::Kind;
  EXPECT_EQ(request_error_text({K::timeout, "x"}), "Connection timed out");
  EXPECT_EQ(request_error_text({K::connect, "x"}), "Could not connect to the server");
  EXPECT_EQ(request_error_text({K::redirects, "x"}), "Too many redirects");
  EXPECT_EQ(request_error_text({K::certificate, "SSL certificate problem: self-signed certificate"}),
            "The server's certificate is not trusted: SSL certificate problem: self-signed certificate");
  // Unclassified messages are cut to 200 characters, here from 300.
  EXPECT_EQ(request_error_text({K::other, std::string(300, 'a')}), std::string(200, 'a'));
}
