// Readers of a download record and its parts over any JSON source (text or parsed value).
// Used by the record readers of this module; other modules reach them through download_read.h.
#pragma once

#include <array>
#include <bitset>
#include <string_view>

#include "json/fields.h"
#include "store/download.h"

namespace velloran::store_detail {

// A key's position here is the index the reader's callback tests, and also its bit in the set of
// required keys. Changing the order means changing both along with it.
inline constexpr std::array<std::string_view, 3> kSegmentKeys{"start", "end", "pos"};
inline constexpr std::array<std::string_view, 4> kMediaKeys{"format", "label", "audioFormat", "audioKbps"};
inline constexpr std::array<std::string_view, 4> kTorrentFileKeys{"index", "name", "size", "selected"};
inline constexpr std::array<std::string_view, 4> kChecksumKeys{"algo", "expected", "actual", "ok"};
inline constexpr std::array<std::string_view, 7> kJarCookieKeys{"domain",  "path", "secure", "httpOnly",
                                                                "expires", "name", "value"};
// A new key belongs at the end: the case labels in read_download and the indices in kRequired are
// literal positions, so one inserted in front would send every later value to the wrong member.
// The array's length, both bitset<39> widths and the 39 in the error text grow with it.
inline constexpr std::array<std::string_view, 39> kDownloadKeys{
    "id",         "kind",         "url",         "pageUrl",     "title",     "fileName",  "dir",
    "category",   "status",       "total",       "done",        "speed",     "eta",       "connections",
    "maxConnections", "resumable", "segments",   "error",       "retries",   "createdAt", "finishedAt",
    "queue",      "priority",     "headers",     "cookies",     "etag",      "lastModified", "mime",
    "media",      "torrentFiles", "infoHash",    "peers",       "uploadSpeed", "checksum", "thumbnail",
    "autoName",   "torrentFile",  "cookieJar",   "description"};

template <class Src>
std::string read_text(Src& in) {
  return in.read_string();
}
template <class Src>
std::optional<std::string> read_opt_text(Src& in) {
  return json::read_optional(in, [](Src& s) { return s.read_string(); });
}

// Walks an array and leaves the reading of each element to `read_one`, which takes no argument: it
// must consume exactly one element from the same `in` and store it itself. An empty array never
// calls it.
template <class Src, class F>
void read_list(Src& in, F&& read_one) {
  in.begin_array();
  while (in.next_element()) read_one();
}

template <class Src>
Segment read_segment(Src& in) {
  Segment s;
  const auto seen = json::read_record(in, kSegmentKeys, 3, "struct Segment", "struct Segment with 3 elements",
                                      [&](std::size_t i) {
                                        // All three fields are unsigned 64-bit numbers, so the
                                        // value is read once, before the index decides where it
                                        // goes.
                                        const auto v = json::read_u64(in);
                                        if (i == 0) s.start = v;
                                        if (i == 1) s.end = v;
                                        if (i == 2) s.pos = v;
                                      });
  // All three bits are set: a segment cannot go without its start, end or pos.
  json::require_fields(in, kSegmentKeys, seen, std::bitset<3>("111"));
  return s;
}

// No key is required here, so the set of keys seen is not kept. A key that is absent leaves its
// member as MediaChoice initialises it.
template <class Src>
MediaChoice read_media_choice(Src& in) {
  MediaChoice m;
  json::read_record(in, kMediaKeys, 4, "struct MediaChoice", "struct MediaChoice with 4 elements",
                    [&](std::size_t i) {
                      switch (i) {
                        case 0: m.format = read_opt_text(in); break;
                        case 1: m.label = read_opt_text(in); break;
                        case 2: m.audioFormat = read_opt_text(in); break;
                        case 3: m.audioKbps = json::read_optional(in, [](Src& s) { return json::read_u32(s); }); break;
                      }
                    });
  return m;
}

template <class Src>
TorrentFile read_torrent_file(Src& in) {
  TorrentFile f;
  const auto seen = json::read_record(in, kTorrentFileKeys, 4, "struct TorrentFile",
                                      "struct TorrentFile with 4 elements", [&](std::size_t i) {
                                        switch (i) {
                                          case 0: f.index = json::read_u64(in); break;
                                          case 1: f.name = in.read_string(); break;
                                          case 2: f.size = json::read_u64(in); break;
                                          case 3: f.selected = in.read_bool(); break;
                                        }
                                      });
  // Unlike a media choice, a torrent file must carry all four of its keys.
  json::require_fields(in, kTorrentFileKeys, seen, std::bitset<4>("1111"));
  return f;
}

template <class Src>
Checksum read_checksum(Src& in) {
  Checksum c;
  const auto seen = json::read_record(in, kChecksumKeys, 4, "struct Checksum", "struct Checksum with 4 elements",
                                      [&](std::size_t i) {
                                        switch (i) {
                                          case 0: c.algo = in.read_string(); break;
                                          case 1: c.expected = read_opt_text(in); break;
                                          case 2: c.actual = read_opt_text(in); break;
                                          case 3: c.ok = json::read_optional(in, [](Src& s) { return s.read_bool(); }); break;
                                        }
                                      });
  // A bitset built from text takes its rightmost character as bit 0, so "0001" requires index 0,
  // algo, alone. Written as "1000" it would require index 3, ok, instead.
  json::require_fields(in, kChecksumKeys, seen, std::bitset<4>("0001"));
  return c;
}

// Every key may be absent, as no required set is checked afterwards; a cookie without "secure",
// say, keeps the value JarCookie starts with.
template <class Src>
JarCookie read_jar_cookie(Src& in) {
  JarCookie c;
  json::read_record(in, kJarCookieKeys, 0, "struct JarCookie", "struct JarCookie with 7 elements",
                    [&](std::size_t i) {
                      switch (i) {
                        case 0: c.domain = in.read_string(); break;
                        case 1: c.path = in.read_string(); break;
                        case 2: c.secure = in.read_bool(); break;
                        case 3: c.httpOnly = in.read_bool(); break;
                        // Read as a floating-point number, so a fraction of a unit in the source
                        // is accepted.
                        case 4: c.expires = in.read_double(); break;
                        case 5: c.name = in.read_string(); break;
                        case 6: c.value = in.read_string(); break;
                      }
                    });
  return c;
}

template <class Src>
std::map<std::string, std::string> read_headers(Src& in) {
  // A header named twice keeps its later value: browsers and pages hand such lists over, and
  // the last word is the one that was meant.
  std::map<std::string, std::string> headers;
  // Reused for each name. The right side of an assignment is evaluated first, so a header's value
  // is read before its entry is made. Names are compared byte for byte: "Accept" and "accept" stay
  // two entries, and the map holds them sorted, not in the order of the source.
  std::string key;
  in.begin_object();
  while (in.next_key(key)) headers[key] = in.read_string();
  return headers;
}

template <class Src>
Download read_download(Src& in) {
  Download d;
  // Called with a key's index in kDownloadKeys, and must consume that key's whole value, nested
  // lists and objects included, so that the source stands at the next key afterwards. It writes
  // into `d` by reference, so keys may come in any order.
  const auto field = [&](std::size_t i) {
    switch (i) {
      case 0: d.id = in.read_string(); break;
      // The index of the matching text is cast straight to the enum, so kDownloadKindTexts must
      // list its texts in the order of the enum's values. The same holds for category and status
      // below.
      case 1: d.kind = static_cast<DownloadKind>(json::read_enum_index(in, kDownloadKindTexts)); break;
      case 2: d.url = in.read_string(); break;
      case 3: d.pageUrl = read_opt_text(in); break;
      case 4: d.title = in.read_string(); break;
      case 5: d.fileName = in.read_string(); break;
      case 6: d.dir = in.read_string(); break;
      case 7: d.category = static_cast<Category>(json::read_enum_index(in, kCategoryTexts)); break;
      case 8: d.status = static_cast<DownloadStatus>(json::read_enum_index(in, kDownloadStatusTexts)); break;
      case 9: d.total = json::read_u64(in); break;
      case 10: d.done = json::read_u64(in); break;
      case 11: d.speed = json::read_u64(in); break;
      case 12: d.eta = json::read_optional(in, [](Src& s) { return json::read_u64(s); }); break;
      case 13: d.connections = json::read_u32(in); break;
      case 14: d.maxConnections = json::read_u32(in); break;
      case 15: d.resumable = in.read_bool(); break;
      // Elements are appended in the order of the source; without the key the list stays empty.
      case 16: read_list(in, [&] { d.segments.push_back(read_segment(in)); }); break;
      case 17: d.error = read_opt_text(in); break;
      case 18: d.retries = json::read_u32(in); break;
      case 19: d.createdAt = in.read_i64(); break;
      case 20: d.finishedAt = json::read_optional(in, [](Src& s) { return s.read_i64(); }); break;
      case 21: d.queue = in.read_string(); break;
      case 22: d.priority = in.read_i64(); break;
      case 23: d.headers = read_headers(in); break;
      case 24: d.cookies = read_opt_text(in); break;
      case 25: d.etag = read_opt_text(in); break;
      case 26: d.lastModified = read_opt_text(in); break;
      case 27: d.mime = read_opt_text(in); break;
      // A plain member, not an optional: a record without this key keeps a default MediaChoice.
      case 28: d.media = read_media_choice(in); break;
      case 29: read_list(in, [&] { d.torrentFiles.push_back(read_torrent_file(in)); }); break;
      case 30: d.infoHash = read_opt_text(in); break;
      case 31: d.peers = json::read_optional(in, [](Src& s) { return json::read_u32(s); }); break;
      case 32: d.uploadSpeed = json::read_optional(in, [](Src& s) { return json::read_u64(s); }); break;
      // The checksum as a whole is optional, but one that is present goes through read_checksum
      // and must name its algo.
      case 33: d.checksum = json::read_optional(in, [](Src& s) { return read_checksum(s); }); break;
      case 34: d.thumbnail = read_opt_text(in); break;
      // From here on the indices are 35 to 38, past the 35 elements the error text gives as the
      // minimum. None of them is in kRequired, so a record with only the first 35 keys still
      // loads.
      case 35: d.autoName = in.read_bool(); break;
      case 36: d.torrentFile = read_opt_text(in); break;
      case 37: read_list(in, [&] { d.cookieJar.push_back(read_jar_cookie(in)); }); break;
      case 38: d.description = in.read_string(); break;
    }
  };
  // The 18 keys without a default.
  static const std::bitset<39> kRequired = [] {
    std::bitset<39> b;
    // Left out are the optional members, such as eta (12), and those with a usable start value,
    // such as segments (16) and headers (23).
    for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 18, 19, 21, 22}) b.set(static_cast<std::size_t>(i));
    return b;
  }();
  const auto seen = json::read_record(in, kDownloadKeys, 35, "struct Download",
                                      "struct Download with 35 to 39 elements", field);
  // A record without "eta" leaves bit 12 clear in `seen`, which kRequired does not ask for; one
  // without "retries" leaves bit 18 clear, which it does.
  json::require_fields(in, kDownloadKeys, seen, kRequired);
  return d;
}

}  // namespace velloran::store_detail
