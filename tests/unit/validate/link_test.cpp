#include "validate/link.h"

#include <gtest/gtest.h>

#include <string>

namespace velloran {
namespace {

struct LinkCase {
  const char* label;
  std::string text;
  // Either the kind and normalised link, or the error.
  std::optional<DownloadKind> kind;
  std::string href;
  std::optional<LinkError> error;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

LinkCase ok(const char* label, std::string text, DownloadKind kind, std::string href) {
  return {label, std::move(text), kind, std::move(href), std::nullopt};
}
LinkCase bad(const char* label, std::string text, LinkError error) {
  return {label, std::move(text), std::nullopt, "", error};
}

class ParseLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ParseLink, AcceptsOrRejects) {
  const auto& c = GetParam();
  const auto result = parse_link(c.text);
  if (c.error) {
    ASSERT_TRUE(std::holds_alternative<LinkError>(result))
        << std::get<ParsedLink>(result).url.href();
    EXPECT_EQ(std::get<LinkError>(result), *c.error);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ParsedLink>(result))
      << link_error_message(std::get<LinkError>(result));
  const auto& link = std::get<ParsedLink>(result);
  EXPECT_EQ(link.kind, *c.kind);
  EXPECT_EQ(link.url.href(), c.href);
}

using K = DownloadKind;
using E = LinkError;

const LinkCase link_cases[] = {
    ok("plain_file", "https://files.test/a.zip", K::Http, "https://files.test/a.zip"),
    ok("blanks_around", " \u3000 https://files.test/a.zip \t\n", K::Http,
       "https://files.test/a.zip"),
    ok("scheme_and_host_normalised", "HTTPS://Files.TEST:443/a", K::Http, "https://files.test/a"),
    ok("non_ascii_path", "https://files.test/Grüße.pdf", K::Http,
       "https://files.test/Gr%C3%BC%C3%9Fe.pdf"),
    ok("idna_host", "https://bücher.test/", K::Http, "https://xn--bcher-kva.test/"),
    bad("only_blanks", " \u00A0\u2003 ", E::Empty),
    bad("empty", "", E::Empty),
    bad("tab_inside", "https://files.test/a\tb", E::NotALink),
    bad("line_break_inside", "https://files.test/a\nb", E::NotALink),
    bad("del_inside", "https://files.test/a\x7F" "b", E::NotALink),
    bad("c1_control_inside", "https://files.test/a\u0085b", E::NotALink),
    bad("c1_control_last", "https://files.test/a\u009F", E::NotALink),
    bad("words", "just some words", E::NotALink),
    bad("scheme_only", "https://", E::NotALink),
    // No server listens on port 0, and 65536 is no port at all.
    bad("port_zero", "http://files.test:0/a.zip", E::NotALink),
    bad("port_zero_written_long", "https://files.test:000/a.zip", E::NotALink),
    bad("port_too_large", "http://files.test:65536/a.zip", E::NotALink),
    ok("port_one", "http://files.test:1/a.zip", K::Http, "http://files.test:1/a.zip"),
    bad("ftp", "ftp://files.test/a.zip", E::UnsupportedScheme),
    bad("file", "file:///etc/passwd", E::UnsupportedScheme),
    bad("javascript", "javascript:alert(1)", E::UnsupportedScheme),
    // Torrents by path extension, in any case, with the query not part of the path.
    ok("torrent_file", "https://t.test/x/Ubuntu.TORRENT?dl=1", K::Torrent,
       "https://t.test/x/Ubuntu.TORRENT?dl=1"),
    ok("torrent_only_in_query", "https://t.test/get?f=a.torrent", K::Http,
       "https://t.test/get?f=a.torrent"),
    ok("torrent_only_in_fragment", "https://t.test/a#b.torrent", K::Http,
       "https://t.test/a#b.torrent"),
    // Magnet links need an exact "xt" pair with a BitTorrent topic, compared after decoding.
    ok("magnet", "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=x",
       K::Torrent, "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=x"),
    ok("magnet_v2", "magnet:?xt=urn:btmh:1220abcd", K::Torrent, "magnet:?xt=urn:btmh:1220abcd"),
    ok("magnet_escaped_colons", "magnet:?dn=a&xt=urn%3Abtih%3Aabc", K::Torrent,
       "magnet:?dn=a&xt=urn%3Abtih%3Aabc"),
    ok("magnet_bare_prefix", "magnet:?xt=urn:btih:", K::Torrent, "magnet:?xt=urn:btih:"),
    ok("magnet_scheme_capitals", "MAGNET:?xt=urn:btih:ab", K::Torrent, "magnet:?xt=urn:btih:ab"),
    bad("magnet_no_xt", "magnet:?dn=name", E::NoInfoHash),
    bad("magnet_no_query", "magnet:", E::NoInfoHash),
    bad("magnet_name_in_capitals", "magnet:?XT=urn:btih:abc", E::NoInfoHash),
    bad("magnet_prefix_in_capitals", "magnet:?xt=URN:BTIH:abc", E::NoInfoHash),
    bad("magnet_other_topic", "magnet:?xt=urn:sha1:abc", E::NoInfoHash),
    bad("magnet_prefix_too_short", "magnet:?xt=urn:btih", E::NoInfoHash),
    // Video sites: pages go to the engine, files stay plain downloads.
    ok("watch_page", "https://www.youtube.com/watch?v=abc", K::Media,
       "https://www.youtube.com/watch?v=abc"),
    ok("bare_site", "https://vimeo.com/12345", K::Media, "https://vimeo.com/12345"),
    ok("sub_domain_capitals", "https://M.YouTube.com/shorts/x", K::Media,
       "https://m.youtube.com/shorts/x"),
    ok("html_page_on_site", "https://soundcloud.com/a/b.html", K::Media,
       "https://soundcloud.com/a/b.html"),
    ok("file_on_site", "https://vimeo.com/files/clip.mp4", K::Http,
       "https://vimeo.com/files/clip.mp4"),
    ok("letters_without_dot", "https://notyoutube.com/watch", K::Http,
       "https://notyoutube.com/watch"),
    ok("site_as_prefix", "https://youtube.com.evil.test/watch", K::Http,
       "https://youtube.com.evil.test/watch"),
    ok("manifest_any_host", "https://cdn.test/live/index.m3u8?token=1", K::Media,
       "https://cdn.test/live/index.m3u8?token=1"),
    ok("dash_manifest", "http://cdn.test/a.MPD", K::Media, "http://cdn.test/a.MPD"),
    ok("ip_host", "http://127.0.0.1:8080/a", K::Http, "http://127.0.0.1:8080/a"),
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseLink, ::testing::ValuesIn(link_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ParseLinkLength, LimitIsInBytesAfterTrimming) {
  const std::string head = "https://h.test/";
  const std::string at_limit = head + std::string(max_link_bytes - head.size(), 'a');
  EXPECT_TRUE(std::holds_alternative<ParsedLink>(parse_link("  " + at_limit + "  ")));
  const auto over = parse_link(at_limit + "a");
  ASSERT_TRUE(std::holds_alternative<LinkError>(over));
  EXPECT_EQ(std::get<LinkError>(over), LinkError::TooLong);
  // Multi-byte characters count by their bytes: 8192 characters, 8193 bytes.
  const auto two_byte = parse_link(at_limit.substr(0, max_link_bytes - 1) + "é");
  ASSERT_TRUE(std::holds_alternative<LinkError>(two_byte));
  EXPECT_EQ(std::get<LinkError>(two_byte), LinkError::TooLong);
}

TEST(LinkErrorMessage, FixedTexts) {
  EXPECT_EQ(link_error_message(LinkError::Empty), "Link is empty");
  EXPECT_EQ(link_error_message(LinkError::TooLong), "Link is too long");
  EXPECT_EQ(link_error_message(LinkError::UnsupportedScheme),
            "Only http, https and magnet links are supported");
  EXPECT_EQ(link_error_message(LinkError::NotALink), "This is not a valid link");
  EXPECT_EQ(link_error_message(LinkError::NoInfoHash),
            "This magnet link has no BitTorrent info-hash");
}

}  // namespace
}  // namespace velloran
