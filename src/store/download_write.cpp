/*
 * Streams records as JSON text through a json::Writer. write_download emits one object member by
 * member and calls the member writers for enums and nested parts; serialize_download and
 * serialize_download_list differ in the style of the writer they set up and in the array around
 * the records. Because the text is produced as the calls run, each key must be followed at once by
 * exactly one value, and each begin needs its matching end. The order of the calls is the order of
 * the keys.
 */
#include "store/download_write.h"

#include "store/download_clean.h"

namespace velloran {

void serialize_kind_field(json::Writer& w, DownloadKind kind) {
  w.key("kind");
  w.string(to_text(kind));
}

void serialize_category_field(json::Writer& w, Category category) {
  w.key("category");
  w.string(to_text(category));
}

void serialize_status_field(json::Writer& w, DownloadStatus status) {
  w.key("status");
  w.string(to_text(status));
}

void serialize_finished_at_field(json::Writer& w, const std::optional<std::int64_t>& finished_at) {
  w.key("finishedAt");
  w.optional_i64(finished_at);
}

// With no segments the key is still written, with an empty array.
void serialize_segments_field(json::Writer& w, const std::vector<Segment>& segments) {
  w.key("segments");
  w.begin_array();
  for (const Segment& s : segments) {
    w.begin_object();
    w.key("start");
    w.u64(s.start);
    w.key("end");
    w.u64(s.end);
    w.key("pos");
    w.u64(s.pos);
    w.end_object();
  }
  w.end_array();
}

// The media object is written even when no choice was made; its four members are then null.
void serialize_media_field(json::Writer& w, const MediaChoice& media) {
  w.key("media");
  w.begin_object();
  w.key("format");
  w.optional_string(media.format);
  w.key("label");
  w.optional_string(media.label);
  w.key("audioFormat");
  w.optional_string(media.audioFormat);
  w.key("audioKbps");
  // The callback runs only for a present value and widens it to 64 bits, the width the writer
  // takes.
  w.optional(media.audioKbps, [&](std::uint32_t v) { w.u64(v); });
  w.end_object();
}

void serialize_torrent_file(json::Writer& w, std::string_view key, const std::vector<TorrentFile>& files) {
  w.key(key);
  w.begin_array();
  for (const TorrentFile& f : files) {
    w.begin_object();
    w.key("index");
    w.u64(f.index);
    w.key("name");
    w.string(f.name);
    w.key("size");
    w.u64(f.size);
    w.key("selected");
    w.boolean(f.selected);
    w.end_object();
  }
  w.end_array();
}

// Writes no key of its own, so it also serves where a checksum stands alone as a value.
void serialize_checksum(const Checksum& checksum, json::Writer& w) {
  w.begin_object();
  w.key("algo");
  w.string(checksum.algo);
  w.key("expected");
  w.optional_string(checksum.expected);
  w.key("actual");
  w.optional_string(checksum.actual);
  w.key("ok");
  w.optional(checksum.ok, [&](bool v) { w.boolean(v); });
  w.end_object();
}

void serialize_checksum_field(json::Writer& w, const std::optional<Checksum>& checksum) {
  w.key("checksum");
  // The key is already out, so the empty case must still write a value; null fills that place.
  if (checksum) {
    serialize_checksum(*checksum, w);
  } else {
    w.null();
  }
}

void serialize_cookie_jar_field(json::Writer& w, const std::vector<JarCookie>& jar) {
  w.key("cookieJar");
  w.begin_array();
  for (const JarCookie& c : jar) {
    w.begin_object();
    w.key("domain");
    w.string(c.domain);
    w.key("path");
    w.string(c.path);
    w.key("secure");
    w.boolean(c.secure);
    w.key("httpOnly");
    w.boolean(c.httpOnly);
    w.key("expires");
    // JSON has no infinity or NaN. An endless expiry goes out as the largest double and NaN as 0,
    // so the member stays a number that can be read back.
    w.f64(finite_expiry(c.expires));
    w.key("name");
    w.string(c.name);
    w.key("value");
    w.string(c.value);
    w.end_object();
  }
  w.end_array();
}

// The calls follow the declared order of Download, which the written form promises; put a new
// field at its declared place here and add it to download_to_value too. The lambdas pair a key
// with its value so that neither is written alone.
void write_download(json::Writer& w, const Download& d) {
  const auto text = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  const auto opt_text = [&](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    w.optional_string(value);
  };
  const auto u64 = [&](std::string_view key, std::uint64_t value) {
    w.key(key);
    w.u64(value);
  };
  const auto i64 = [&](std::string_view key, std::int64_t value) {
    w.key(key);
    w.i64(value);
  };

  w.begin_object();
  text("id", d.id);
  serialize_kind_field(w, d.kind);
  text("url", d.url);
  opt_text("pageUrl", d.pageUrl);
  text("title", d.title);
  text("fileName", d.fileName);
  text("dir", d.dir);
  serialize_category_field(w, d.category);
  serialize_status_field(w, d.status);
  u64("total", d.total);
  u64("done", d.done);
  u64("speed", d.speed);
  w.key("eta");
  w.optional_u64(d.eta);
  u64("connections", d.connections);
  u64("maxConnections", d.maxConnections);
  w.key("resumable");
  w.boolean(d.resumable);
  serialize_segments_field(w, d.segments);
  opt_text("error", d.error);
  u64("retries", d.retries);
  i64("createdAt", d.createdAt);
  serialize_finished_at_field(w, d.finishedAt);
  text("queue", d.queue);
  i64("priority", d.priority);
  w.key("headers");
  w.begin_object();
  // Header names are data used as keys, written in the byte order of the map.
  for (const auto& [name, value] : d.headers) text(name, value);
  w.end_object();
  opt_text("cookies", d.cookies);
  opt_text("etag", d.etag);
  opt_text("lastModified", d.lastModified);
  opt_text("mime", d.mime);
  serialize_media_field(w, d.media);
  serialize_torrent_file(w, "torrentFiles", d.torrentFiles);
  opt_text("infoHash", d.infoHash);
  w.key("peers");
  w.optional(d.peers, [&](std::uint32_t v) { w.u64(v); });
  w.key("uploadSpeed");
  w.optional_u64(d.uploadSpeed);
  serialize_checksum_field(w, d.checksum);
  opt_text("thumbnail", d.thumbnail);
  w.key("autoName");
  w.boolean(d.autoName);
  opt_text("torrentFile", d.torrentFile);
  // The last two members are left out when empty, unlike the optional ones before them, which are
  // written as null.
  if (!d.cookieJar.empty()) serialize_cookie_jar_field(w, d.cookieJar);
  if (!d.description.empty()) text("description", d.description);
  w.end_object();
}

// Text already in out is kept; the record is added behind it.
void serialize_download(const Download& download, std::string& out) {
  json::Writer w(out);
  write_download(w, download);
}

void serialize_download_list(const DownloadList& list, std::string& out) {
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_array();
  // All records go through the one writer, which tracks the open array and so can place separators
  // and indentation between them.
  for (const Download& d : list) write_download(w, d);
  w.end_array();
}

}  // namespace velloran
