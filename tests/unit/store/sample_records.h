// Download records used by several store tests.
#pragma once

#include <string>
#include <vector>

#include "store/download.h"

namespace velloran::test {

// A record with every field set, including both optional tail members.
inline Download full_record() {
  Download d;
  d.id = "4f1c2a9e8b7d4c3f9a0e1d2c3b4a5968";
  d.kind = DownloadKind::Http;
  d.url = "https://files.example.test/setup.exe?x=1&y=\"2\"";
  d.pageUrl = "https://example.test/page";
  d.title = "Setup \u00e9t\u00e9";
  d.fileName = "setup.exe";
  d.dir = "/home/u/Downloads/Programs";
  d.category = Category::Programs;
  d.status = DownloadStatus::Downloading;
  d.total = 10485760;
  d.done = 5242880;
  d.speed = 1048576;
  d.eta = 5;
  d.connections = 4;
  d.maxConnections = 8;
  d.resumable = true;
  d.segments = {{0, 5242879, 2621440}, {5242880, 10485759, 7864320}};
  d.error = "Retrying in 10s: timed out";
  d.retries = 1;
  d.createdAt = 1700000000000;
  d.finishedAt = -1;
  d.queue = "scheduled";
  d.priority = -42;
  d.headers = {{"referer", "https://example.test/page"}, {"authorization", "Basic dTpw"}};
  d.cookies = "a=1; b=2";
  d.etag = "\"abc\"";
  d.lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
  d.mime = "application/octet-stream";
  d.media = MediaChoice{"bv*+ba", "Best", std::nullopt, 320};
  d.torrentFiles = {{0, "a/b.bin", 123, true}, {1, "a/c\tx.bin", 0, false}};
  d.infoHash = "0123456789abcdef0123456789abcdef01234567";
  d.peers = 3;
  d.uploadSpeed = 100;
  d.checksum = Checksum{"sha256", "ab12", std::nullopt, std::nullopt};
  d.thumbnail = "https://example.test/t.jpg";
  d.autoName = true;
  d.torrentFile = "/tmp/x.torrent";
  d.cookieJar = {JarCookie{".example.test", "/", true, true, 1700000000.0, "sid", "v\u00e4l"},
                 JarCookie{"example.test", "", false, false, 1.5, "n", ""}};
  d.description = "line one\nline two";
  return d;
}

// A record with only the required fields set.
inline Download minimal_record() {
  Download d;
  d.id = "0123456789abcdef0123456789abcdef";
  d.kind = DownloadKind::Torrent;
  d.url = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  d.title = "t";
  d.fileName = "t";
  d.dir = "/d";
  d.category = Category::Torrents;
  d.status = DownloadStatus::Seeding;
  d.maxConnections = 1;
  d.createdAt = 1;
  d.priority = 1;
  return d;
}

}  // namespace velloran::test
