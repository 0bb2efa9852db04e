// The download record: one entry of the download list, as the whole program shares it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/enums.h"
#include "store/parts.h"

namespace velloran {

// Fields in declared order: the order of the keys in every written form and of the values in
// the positional form. Field names are the JSON keys.
struct Download {
  std::string id;
  DownloadKind kind = DownloadKind::Http;
  std::string url;
  std::optional<std::string> pageUrl;
  std::string title;
  std::string fileName;
  std::string dir;
  Category category = Category::Other;
  DownloadStatus status = DownloadStatus::Queued;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t speed = 0;
  std::optional<std::uint64_t> eta;
  std::uint32_t connections = 0;
  std::uint32_t maxConnections = 1;
  bool resumable = false;
  std::vector<Segment> segments;
  std::optional<std::string> error;
  std::uint32_t retries = 0;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> finishedAt;
  std::string queue = "main";
  std::int64_t priority = 0;
  std::map<std::string, std::string> headers;  // by name, ascending byte order
  std::optional<std::string> cookies;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;
  std::optional<std::string> mime;
  MediaChoice media;
  std::vector<TorrentFile> torrentFiles;
  std::optional<std::string> infoHash;
  std::optional<std::uint32_t> peers;
  std::optional<std::uint64_t> uploadSpeed;
  std::optional<Checksum> checksum;
  std::optional<std::string> thumbnail;
  bool autoName = false;
  std::optional<std::string> torrentFile;
  std::vector<JarCookie> cookieJar;
  std::string description;

  friend bool operator==(const Download&, const Download&) = default;
};

}  // namespace velloran
