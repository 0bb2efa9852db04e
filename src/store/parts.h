// The parts of a download record: byte ranges, the media choice, torrent files, the checksum
// and browser cookies. Plain values, copied with the record that holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velloran {

// One byte range of a segmented HTTP transfer; `end` is inclusive, `pos` the next byte to fetch.
struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t pos = 0;

  [[nodiscard]] bool complete() const { return pos > end; }
  [[nodiscard]] std::uint64_t remaining() const { return pos > end ? 0 : end - pos + 1; }
  friend bool operator==(const Segment&, const Segment&) = default;
};

// The chosen format or audio conversion of a video download.
struct MediaChoice {
  std::optional<std::string> format;
  std::optional<std::string> label;
  std::optional<std::string> audioFormat;
  std::optional<std::uint32_t> audioKbps;
  friend bool operator==(const MediaChoice&, const MediaChoice&) = default;
};

// One file of a torrent.
struct TorrentFile {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  bool selected = false;
  friend bool operator==(const TorrentFile&, const TorrentFile&) = default;
};

// An expected digest, and the computed one with the verdict once verified.
struct Checksum {
  std::string algo;
  std::optional<std::string> expected;
  std::optional<std::string> actual;
  std::optional<bool> ok;
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

// One browser cookie handed over with a link.
struct JarCookie {
  std::string domain;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  double expires = 0;  // seconds since the epoch; zero or less is a session cookie
  std::string name;
  std::string value;
  friend bool operator==(const JarCookie&, const JarCookie&) = default;
};

}  // namespace velloran
