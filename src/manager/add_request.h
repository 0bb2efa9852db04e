// The record through which every new download enters the list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/enums.h"
#include "store/parts.h"

namespace velloran {

// Plain data that checks nothing itself: url, headers and startPaused always hold a value, while
// every other field can be unset, which stays distinct from an empty string or 0.
struct AddRequest {
  std::string url;
  std::optional<std::string> pageUrl;
  std::optional<std::string> title;
  std::optional<std::string> fileName;
  std::optional<std::string> dir;
  std::map<std::string, std::string> headers;
  std::optional<std::string> cookies;
  std::optional<MediaChoice> media;
  std::optional<DownloadKind> kind;
  bool startPaused = false;
  std::optional<std::string> queue;
  std::optional<Checksum> checksum;
  // Unset and an empty vector are two different states; test for a value before reading it.
  std::optional<std::vector<std::uint64_t>> torrentSelection;
  std::optional<std::uint32_t> connections;
  std::optional<std::string> thumbnail;
  std::optional<std::vector<JarCookie>> cookieJar;
  // 64 bits wide, so sizes of 4 GiB and more fit.
  std::optional<std::uint64_t> sizeHint;
  std::optional<std::string> description;
};

}  // namespace velloran
