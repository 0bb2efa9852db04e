/*
 * Checks how a first answer's head is turned into facts about the file: its size, whether it can
 * be resumed, its validators and its name. probe_response is given hand-built heads, and the
 * parsers for Content-Range, Content-Disposition and URLs are also called directly, since their
 * edge cases are easier to see alone. The name has an order of sources, with the URL used when the
 * Content-Disposition yields none. Text cutting is covered at the end.
 */
#include <gtest/gtest.h>

#include "http/probe.h"
#include "http/text.h"

using namespace velloran;

namespace {
// The default URL carries a directory, a query and a fragment, so tests that give no URL still
// show what is kept of it.
ResponseHead head(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
                  std::string url = "http://h/dir/file.bin?q=1#f") {
  return ResponseHead{status, std::move(url), std::move(headers)};
}
}  // namespace

// The total of a 206 comes from its content-range. A range that parses but has "*" leaves the
// total unknown; only a range that cannot be read falls back to the content-length, here 1.
// Resuming needs a known total as well: a 200 must accept bytes, a 206 must have stated the total
// in its range, and a 404 never qualifies. 18446744073709551616 is 2^64, one more than 64 bits
// hold.
TEST(ProbeResponse, TotalAndResumable) {
  struct Case {
    const char* name;
    ResponseHead head;
    std::optional<std::uint64_t> total;
    bool resumable;
  } cases[] = {
      {"200 with length and bytes", head(200, {{"content-length", "500"}, {"accept-ranges", "bytes"}}), 500, true},
      {"200 with none", head(200, {{"content-length", "500"}, {"accept-ranges", "none"}}), 500, false},
      {"200 without length", head(200, {{"accept-ranges", "bytes"}}), std::nullopt, false},
      {"200 length with plus", head(200, {{"content-length", "+7"}}), 7, false},
      {"200 length with blank", head(200, {{"content-length", "1 2"}}), std::nullopt, false},
      {"200 length too large", head(200, {{"content-length", "18446744073709551616"}}), std::nullopt, false},
      {"200 length at the limit", head(200, {{"content-length", "18446744073709551615"}}), 18446744073709551615ull,
       false},
      {"206 probe range", head(206, {{"content-range", "bytes 0-0/1048576"}, {"content-length", "1"}}), 1048576, true},
      {"206 unknown total", head(206, {{"content-range", "bytes 0-0/*"}, {"content-length", "1"}}), std::nullopt,
       false},
      {"206 unparsable range", head(206, {{"content-range", "bytes=0-0/9"}, {"content-length", "1"}}), 1, false},
      {"206 range not usable", head(206, {{"content-range", "bytes 0-0/9\xC3\xA9"}, {"content-length", "1"}}), 1,
       false},
      {"404 keeps the length", head(404, {{"content-length", "12"}, {"accept-ranges", "bytes"}}), 12, false},
  };
  for (const auto& c : cases) {
    const auto p = probe_response(c.head);
    EXPECT_EQ(p.total, c.total) << c.name;
    EXPECT_EQ(p.resumable, c.resumable) << c.name;
  }
}

TEST(ProbeResponse, ValidatorsAndTypeAsSent) {
  const auto p = probe_response(head(200, {{"etag", "W/\"x1\""}, {"last-modified", ""}, {"content-type", "a/b"}}));
  EXPECT_EQ(p.etag, "W/\"x1\"");
  // A header sent empty is kept as an empty string, distinct from one not sent.
  EXPECT_EQ(p.last_modified, "");
  EXPECT_EQ(p.content_type, "a/b");
  EXPECT_EQ(p.final_url, "http://h/dir/file.bin?q=1#f");
  // The byte 0x80 lies outside ASCII and makes the whole tag unusable.
  EXPECT_EQ(probe_response(head(200, {{"etag", "\"\x80\""}})).etag, std::nullopt);
}

// Parsing checks the form, not the sense: "9-5/3" is returned as it stands, and refusing it is
// left to read_answer_head. The slash is required, but a total that is no number only means
// unknown. The unit must be "bytes" in lower case with a blank after it.
TEST(ContentRange, Parse) {
  struct Case {
    const char* value;
    std::optional<ContentRange> expected;
  } cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}},
      {"  bytes 5-9/*  ", ContentRange{5, 9, std::nullopt}},
      {"bytes 5-9/abc", ContentRange{5, 9, std::nullopt}},
      {"bytes 5-9/", ContentRange{5, 9, std::nullopt}},
      {"bytes 9-5/3", ContentRange{9, 5, 3}},
      {"bytes=0-1/2", std::nullopt},
      {"bytes -1/2", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"Bytes 0-1/2", std::nullopt},
      {"byte", std::nullopt},
      {"bytes 0-x/2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.value), c.expected) << c.value;
}

// A UTF-8 filename* wins over filename in either order, and only it is percent-decoded, so
// "a%20b.txt" in the plain form keeps its percent sign. In another charset it is passed over for
// the plain name. Of two plain names the last wins, and an empty one is no name.
TEST(FileName, FromContentDisposition) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt; filename=\"plain.txt\"", "\xE2\x82\xAC rates.txt"},
      {"ATTACHMENT; FILENAME=\"Caps.PDF\"", "Caps.PDF"},
      {"attachment; filename*=iso-8859-1''%E9t%E9.txt; filename=ete.txt", "ete.txt"},
      {"attachment; filename=ete.txt; filename*=iso-8859-1''%E9t%E9.txt", "ete.txt"},
      {"attachment; filename=a%20b.txt", "a%20b.txt"},
      {"attachment; filename=\"\"", std::nullopt},
      {"inline", std::nullopt},
      {"attachment; filename=\"caf\xC3\xA9.txt\"", std::nullopt},
      {"attachment; filename=first.txt; filename=second.txt", "second.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_content_disposition(c.value), c.expected) << c.value;
}

// The name is the last path segment that is not empty, so "/a/dir/" gives "dir", and the query
// never supplies one. Decoding %FF gives a byte that is not valid UTF-8, which becomes U+FFFD, the
// three bytes EF BF BD.
TEST(FileName, FromUrlAndProbeFallback) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  } cases[] = {
      {"http://h/a/two%20words", "two words"},
      {"http://h/a/dir/", "dir"},
      {"http://h/", std::nullopt},
      {"http://h", std::nullopt},
      {"http://h/f.zip?name=x.exe#y", "f.zip"},
      {"http://h/bad%FF.bin", "bad\xEF\xBF\xBD.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.expected) << c.url;
  // A Content-Disposition with a byte outside visible ASCII is ignored entirely.
  const auto p = probe_response(head(200, {{"content-disposition", "attachment; filename=\"x\xFF.txt\""}}));
  EXPECT_EQ(p.file_name, "file.bin");
}

TEST(Text, CutByCharacters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";  // 300 two-byte characters
  // The limit counts characters: 200 of two bytes each make 400 bytes, and no character is split.
  const auto cut = cut_chars(text, 200);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_TRUE(is_valid_utf8(cut));
}
