/*
 * Builds nlohmann values from records for event payloads. download_to_value fills one object,
 * using the small helpers for optional members and nested parts. An absent optional stays visible
 * as a null member, while an empty cookie jar or description has no key at all. Texts are copied
 * without repair, and nlohmann's dump throws on ill-formed UTF-8 by default, so a record should
 * have been through clean_download first.
 */
#include "store/download_value.h"

#include <cmath>

namespace velloran {
namespace {

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  // The parentheses matter: with braces nlohmann may take the value for a one-element array. Both
  // branches are spelled as json because a conditional needs one common type.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json checksum_value(const Checksum& c) {
  // A braced list made up only of pairs that start with a string becomes an object, not an array.
  return nlohmann::json{{"algo", c.algo},
                        {"expected", optional_value(c.expected)},
                        {"actual", optional_value(c.actual)},
                        {"ok", optional_value(c.ok)}};
}

nlohmann::json cookie_value(const JarCookie& c) {
  return nlohmann::json{{"domain", c.domain},
                        {"path", c.path},
                        {"secure", c.secure},
                        {"httpOnly", c.httpOnly},
                        {"expires", std::isfinite(c.expires) ? nlohmann::json(c.expires) : nlohmann::json(nullptr)},
                        {"name", c.name},
                        {"value", c.value}};
}

}  // namespace

nlohmann::json kind_to_value(DownloadKind kind) { return std::string(to_text(kind)); }

void torrent_files_to_value(nlohmann::json& object, std::string_view key, const std::vector<TorrentFile>& files) {
  // Starting from an explicit array makes an empty list come out as []; a default json value would
  // stay null.
  auto list = nlohmann::json::array();
  for (const TorrentFile& f : files) {
    list.push_back(nlohmann::json{{"index", f.index}, {"name", f.name}, {"size", f.size}, {"selected", f.selected}});
  }
  // Replaces the member if the object already has this key.
  object[std::string(key)] = std::move(list);
}

// The order of the assignments does not affect the output, since the object sorts its keys. A new
// field of Download has to be added both here and in write_download.
nlohmann::json download_to_value(const Download& d) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = d.id;
  v["kind"] = kind_to_value(d.kind);
  v["url"] = d.url;
  v["pageUrl"] = optional_value(d.pageUrl);
  v["title"] = d.title;
  v["fileName"] = d.fileName;
  v["dir"] = d.dir;
  v["category"] = std::string(to_text(d.category));
  v["status"] = std::string(to_text(d.status));
  v["total"] = d.total;
  v["done"] = d.done;
  v["speed"] = d.speed;
  v["eta"] = optional_value(d.eta);
  v["connections"] = d.connections;
  v["maxConnections"] = d.maxConnections;
  v["resumable"] = d.resumable;
  auto segments = nlohmann::json::array();
  // The target is an array, so the braced list of three pairs is appended as one object per
  // segment.
  for (const Segment& s : d.segments) segments.push_back({{"start", s.start}, {"end", s.end}, {"pos", s.pos}});
  v["segments"] = std::move(segments);
  v["error"] = optional_value(d.error);
  v["retries"] = d.retries;
  v["createdAt"] = d.createdAt;
  v["finishedAt"] = optional_value(d.finishedAt);
  v["queue"] = d.queue;
  v["priority"] = d.priority;
  // An explicit object, so a record without headers gives {} and not null.
  auto headers = nlohmann::json::object();
  for (const auto& [name, value] : d.headers) headers[name] = value;
  v["headers"] = std::move(headers);
  v["cookies"] = optional_value(d.cookies);
  v["etag"] = optional_value(d.etag);
  v["lastModified"] = optional_value(d.lastModified);
  v["mime"] = optional_value(d.mime);
  v["media"] = nlohmann::json{{"format", optional_value(d.media.format)},
                              {"label", optional_value(d.media.label)},
                              {"audioFormat", optional_value(d.media.audioFormat)},
                              {"audioKbps", optional_value(d.media.audioKbps)}};
  torrent_files_to_value(v, "torrentFiles", d.torrentFiles);
  v["infoHash"] = optional_value(d.infoHash);
  v["peers"] = optional_value(d.peers);
  v["uploadSpeed"] = optional_value(d.uploadSpeed);
  // The whole member is null without a checksum; with one, checksum_value supplies all four keys,
  // and unset ones are null.
  v["checksum"] = d.checksum ? checksum_value(*d.checksum) : nlohmann::json(nullptr);
  v["thumbnail"] = optional_value(d.thumbnail);
  v["autoName"] = d.autoName;
  v["torrentFile"] = optional_value(d.torrentFile);
  if (!d.cookieJar.empty()) {
    auto jar = nlohmann::json::array();
    for (const JarCookie& c : d.cookieJar) jar.push_back(cookie_value(c));
    v["cookieJar"] = std::move(jar);
  }
  if (!d.description.empty()) v["description"] = d.description;
  return v;
}

}  // namespace velloran
