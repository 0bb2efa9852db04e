// Download records as JSON values for event payloads; object keys come out in ascending byte
// order at every level (nlohmann::json's default object is ordered that way).
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/download.h"

namespace velloran {

// The record's members as in the written form (cookieJar and description left out when empty).
[[nodiscard]] nlohmann::json download_to_value(const Download& download);
// "http", "media" or "torrent".
[[nodiscard]] nlohmann::json kind_to_value(DownloadKind kind);
// Adds `key` to `object`: an array with one {index, name, size, selected} object per file.
void torrent_files_to_value(nlohmann::json& object, std::string_view key, const std::vector<TorrentFile>& files);

}  // namespace velloran
