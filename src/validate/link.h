// The one gate every link passes before anything is fetched: checks the text, parses it as a
// URL and tells which kind of download it leads to (plain file, video page, torrent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "store/enums.h"
#include "url/url.h"

namespace velloran {

// Longest link accepted, in bytes of UTF-8 after trimming.
inline constexpr std::size_t max_link_bytes = 8192;

enum class LinkError : std::uint8_t {
  Empty,              // nothing left after trimming
  TooLong,            // more than max_link_bytes
  UnsupportedScheme,  // not http, https or magnet
  NotALink,           // control character, no URL, or a web link without a host or on port 0
  NoInfoHash,         // a magnet link without a BitTorrent info-hash
};

struct ParsedLink {
  Url url;  // href() is the normalised link that is stored and fetched
  DownloadKind kind;
};

// Checks and parses a link typed, pasted or received. Pure.
[[nodiscard]] std::variant<ParsedLink, LinkError> parse_link(std::string_view text);

// The fixed message shown for a link error.
[[nodiscard]] std::string_view link_error_message(LinkError error);

// True when an http(s) link is for the video engine: a stream manifest anywhere, or a page (no
// file extension of a known category) on one of the video sites.
[[nodiscard]] bool is_media_link(const Url& url);

}  // namespace velloran
