// Writing download records and their parts as JSON text, keys in declared order: compact for
// command results, indented for downloads.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "store/download.h"
#include "store/download_list.h"

namespace velloran {

// Appends the record as one compact JSON object.
void serialize_download(const Download& download, std::string& out);
// Writes the record as one object through `w` (compact or indented).
void write_download(json::Writer& w, const Download& download);
// The text of downloads.json: the list as an indented array, no line break at the end.
void serialize_download_list(const DownloadList& list, std::string& out);

// Member writers: each writes its key and value into the object `w` has open.
void serialize_kind_field(json::Writer& w, DownloadKind kind);
void serialize_category_field(json::Writer& w, Category category);
void serialize_status_field(json::Writer& w, DownloadStatus status);
void serialize_finished_at_field(json::Writer& w, const std::optional<std::int64_t>& finished_at);
void serialize_segments_field(json::Writer& w, const std::vector<Segment>& segments);
void serialize_media_field(json::Writer& w, const MediaChoice& media);
// Writes `key` with the list of torrent files ("torrentFiles" in a record, "files" in a probe).
void serialize_torrent_file(json::Writer& w, std::string_view key, const std::vector<TorrentFile>& files);
void serialize_checksum_field(json::Writer& w, const std::optional<Checksum>& checksum);
void serialize_cookie_jar_field(json::Writer& w, const std::vector<JarCookie>& jar);

// Writes one checksum object with all four keys where `w` expects a value.
void serialize_checksum(const Checksum& checksum, json::Writer& w);

}  // namespace velloran
