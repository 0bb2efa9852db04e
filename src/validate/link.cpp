/*
 * Turns raw text into a parsed URL with its download kind, or into an error code. The trimmed text
 * is checked for emptiness, length and control characters before the URL parser sees it; the
 * scheme then decides which further rules apply. Web links are sorted by file extension first and
 * by host second, while magnet links must name a BitTorrent hash in their query.
 */
#include "validate/link.h"

#include <string>

#include <unicode/utf8.h>

#include "categories/categories.h"
#include "regex/regex.h"
#include "strings/white_space.h"
#include "url/form_urlencoded.h"

namespace velloran {
namespace {

// Video, audio and social sites whose pages the video engine reads. A host matches when it is
// one of them or a sub-domain of one ("m.youtube.com"), not when it merely ends in the same
// letters ("notyoutube.com").
const regex::Pattern& video_site_pattern() {
  // Built on the first call and reused afterwards. The closing $ ties the match to the end of the
  // host, so "youtube.com.example.org" does not match.
  static const regex::Pattern pattern(
      R"re((?i)(^|\.)(youtube\.com|youtu\.be|vimeo\.com|dailymotion\.com|dai\.ly|twitch\.tv|)re"
      R"re(tiktok\.com|instagram\.com|facebook\.com|fb\.watch|twitter\.com|x\.com|reddit\.com|)re"
      R"re(redd\.it|soundcloud\.com|bandcamp\.com|mixcloud\.com|bilibili\.com|nicovideo\.jp|)re"
      R"re(vk\.com|ok\.ru|rumble\.com|odysee\.com|streamable\.com|ted\.com|archive\.org|)re"
      R"re(imgur\.com|tumblr\.com|pinterest\.com|bitchute\.com|9gag\.com)$)re");
  return pattern;
}

bool has_control_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Testing decoded code points catches U+0085 (bytes C2 85) without tripping over an 0x85 byte
    // inside another character. Ill-formed bytes give a negative c and pass here; the URL parser
    // reads them as U+FFFD.
    if (c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      return true;
    }
  }
  return false;
}

bool has_info_hash(const Url& url) {
  // A link without a query yields no pairs and so no hash. Names and values arrive
  // percent-decoded, so "xt=urn%3Abtih%3A..." is recognised too.
  const auto pairs = url::parse_form_urlencoded(url.query().value_or(std::string()));
  for (const auto& [name, value] : pairs) {
    if (name == "xt" && (value.starts_with("urn:btih:") || value.starts_with("urn:btmh:"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::variant<ParsedLink, LinkError> parse_link(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    return LinkError::Empty;
  }
  if (trimmed.size() > max_link_bytes) {
    return LinkError::TooLong;
  }
  // The URL parser would quietly drop tabs and line breaks; a link holding them is suspect.
  if (has_control_character(trimmed)) {
    return LinkError::NotALink;
  }
  auto url = Url::parse(trimmed);
  if (!url) {
    return LinkError::NotALink;
  }
  const auto& scheme = url->scheme();
  if (scheme == "http" || scheme == "https") {
    if (url->hostname().empty()) {
      return LinkError::NotALink;
    }
    // Port 0 names no server: nothing can ever be fetched from it (as 65536 cannot).
    if (url->port() == "0") {
      return LinkError::NotALink;
    }
    DownloadKind kind = DownloadKind::Http;
    // Tested before the media check, so a .torrent file on one of the video sites is still a
    // torrent.
    if (url_extension(url->pathname()) == "torrent") {
      kind = DownloadKind::Torrent;
    } else if (is_media_link(*url)) {
      kind = DownloadKind::Media;
    }
    // The kind must be settled before this move: scheme refers into *url, and is_media_link reads
    // it.
    return ParsedLink{std::move(*url), kind};
  }
  if (scheme == "magnet") {
    if (!has_info_hash(*url)) {
      return LinkError::NoInfoHash;
    }
    return ParsedLink{std::move(*url), DownloadKind::Torrent};
  }
  return LinkError::UnsupportedScheme;
}

std::string_view link_error_message(LinkError error) {
  switch (error) {
    case LinkError::Empty:
      return "Link is empty";
    case LinkError::TooLong:
      return "Link is too long";
    case LinkError::UnsupportedScheme:
      return "Only http, https and magnet links are supported";
    case LinkError::NotALink:
      return "This is not a valid link";
    case LinkError::NoInfoHash:
      return "This magnet link has no BitTorrent info-hash";
  }
  return "This is not a valid link";
}

bool is_media_link(const Url& url) {
  const std::string extension = url_extension(url.pathname());
  // Manifests come first because they count on every host, whatever category their extension may
  // have.
  if (extension == "mpd" || extension == "m3u8") {
    return true;
  }
  regex::Search search(video_site_pattern(), url.hostname());
  if (!search.next()) {
    return false;
  }
  // On a video site, an extension with a known category means a direct file, which is fetched as a
  // plain download; anything else is taken for a page.
  return !category_of_extension(extension).has_value();
}

}  // namespace velloran
