/*
 * Checks how JSON sent by the extension becomes the AddRequest the manager takes. Reading goes
 * through ext_add_from_value, which gives either an ExtAdd or an error text, and
 * ext_add_to_request then turns the ExtAdd into the request. One test feeds values that must be
 * refused at the first step, the other follows accepted ones through both.
 */
#include <gtest/gtest.h>

#include "bridge/ext_add.h"

namespace velloran::bridge {
namespace {

// Runs both steps on one JSON text. The error text is fetched only when the expectation fails,
// because gtest skips the streamed part on success. After such a failure the std::get of ExtAdd
// throws, which ends the calling test.
AddRequest request_of(const char* text) {
  auto read = ext_add_from_value(nlohmann::json::parse(text));
  EXPECT_TRUE(std::holds_alternative<ExtAdd>(read)) << text << ": " << std::get<std::string>(read);
  return ext_add_to_request(std::get<ExtAdd>(std::move(read)));
}

TEST(ExtAdd, UnreadableMessages) {
  // Numbers must be whole in form, not just in value: 192.0 is refused though it equals 192.
  // 4294967296 is 2^32, one more than 32 bits hold.
  for (const auto* text : {R"({"url":null})", R"({"url":5})", R"({"audioKbps":192.0})", R"({"audioKbps":-1})",
                           R"({"audioKbps":4294967296})", R"({"fileSize":-5})", R"({"fileSize":1.5})",
                           R"({"cookieJar":[{"expires":null}]})", R"({"cookieJar":[{"secure":"true"}]})",
                           R"({"cookieJar":[1]})", R"({"title":7})", R"("text")", "42"})
    EXPECT_FALSE(std::holds_alternative<ExtAdd>(ext_add_from_value(nlohmann::json::parse(text)))) << text;
}

TEST(ExtAdd, ConvertsToTheManagersRequest) {
  // Member names match exactly, so "Url" and "page_url" count as unknown and are ignored: url
  // keeps its value and pageUrl stays unset.
  const AddRequest bare = request_of(R"({"url":"https://h/f.zip","type":"add","Url":"x","page_url":"y"})");
  EXPECT_EQ(bare.url, "https://h/f.zip");
  EXPECT_TRUE(bare.headers.empty());
  EXPECT_FALSE(bare.pageUrl || bare.media || bare.kind || bare.cookieJar || bare.sizeHint);

  EXPECT_EQ(request_of("{}").url, "");

  // A referrer that is present but empty still wins over pageUrl for the referer header; only a
  // missing one lets pageUrl fill it, as the next case shows.
  const AddRequest empty_referrer = request_of(R"({"url":"u","referrer":"","pageUrl":"https://p/"})");
  EXPECT_EQ(empty_referrer.headers.at("referer"), "");
  EXPECT_EQ(empty_referrer.pageUrl, "https://p/");

  const AddRequest page = request_of(R"({"url":"u","pageUrl":"https://p/","userAgent":"UA"})");
  EXPECT_EQ(page.headers.at("referer"), "https://p/");
  EXPECT_EQ(page.headers.at("user-agent"), "UA");

  const AddRequest format = request_of(R"({"url":"u","format":"best"})");
  ASSERT_TRUE(format.media);
  EXPECT_EQ(format.media->format, "best");
  EXPECT_EQ(format.kind, DownloadKind::Media);

  const AddRequest audio = request_of(R"({"url":"u","audioFormat":"mp3","audioKbps":192})");
  ASSERT_TRUE(audio.media);
  EXPECT_EQ(audio.media->audioFormat, "mp3");
  EXPECT_EQ(audio.media->audioKbps, 192u);
  EXPECT_FALSE(audio.media->format);

  // A label and a bit rate alone do not ask for media; in the cases above it took a format or an
  // audioFormat.
  const AddRequest label_only = request_of(R"({"url":"u","formatLabel":"1080p","audioKbps":128})");
  EXPECT_FALSE(label_only.media || label_only.kind);

  EXPECT_FALSE(request_of(R"({"url":"u","cookieJar":null,"fileSize":null})").cookieJar);
  // An empty jar differs from a null one: it stays set, with no cookies. The size is 2^64 - 1, the
  // largest a 64-bit count holds.
  const AddRequest jar = request_of(R"({"url":"u","cookieJar":[],"fileSize":18446744073709551615})");
  ASSERT_TRUE(jar.cookieJar);
  EXPECT_TRUE(jar.cookieJar->empty());
  EXPECT_EQ(jar.sizeHint, 18446744073709551615ull);

  const AddRequest cookie = request_of(R"({"url":"u","cookies":"a=b","cookieJar":[{"name":"n","value":"v","expires":42}]})");
  EXPECT_EQ(cookie.cookies, "a=b");
  ASSERT_EQ(cookie.cookieJar->size(), 1u);
  const JarCookie& c = cookie.cookieJar->front();
  EXPECT_EQ(c.expires, 42.0);
  EXPECT_EQ(c.domain, "");
  EXPECT_FALSE(c.secure || c.httpOnly);

  const AddRequest positional = request_of(R"(["https://h/a", "https://p/", "T"])");
  EXPECT_EQ(positional.title, "T");
  EXPECT_EQ(positional.headers.at("referer"), "https://p/");
}

}  // namespace
}  // namespace velloran::bridge
