// Reading download records and their parts from JSON text (downloads.json) and from parsed
// JSON values (the page's and the extension's add requests).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.h"
#include "json/text_source.h"
#include "store/download.h"

namespace velloran {

// One record from the value at the reader's position (an object, or an array in declared order).
[[nodiscard]] json::Result<Download> deserialize_download(json::TextSource& in);
// One record making up the whole text.
[[nodiscard]] json::Result<Download> deserialize_download(std::string_view text);
// The text of downloads.json: exactly one array of records, white space around it only.
[[nodiscard]] json::Result<std::vector<Download>> deserialize_download_list(std::string_view text);

// From parsed values: null gives nothing; anything else is read by the record rules.
[[nodiscard]] json::Result<std::optional<MediaChoice>> deserialize_media_choice(const nlohmann::json& value);
[[nodiscard]] json::Result<std::optional<DownloadKind>> deserialize_kind(const nlohmann::json& value);
[[nodiscard]] json::Result<std::optional<Checksum>> deserialize_checksum(const nlohmann::json& value);
// A list of cookies; anything but null or an array fails.
[[nodiscard]] json::Result<std::optional<std::vector<JarCookie>>> deserialize_jar_cookie(const nlohmann::json& value);

// The JarCookie field a key names, counted from 0 in declared order (domain 0 ... value 6),
// or 7 for a key that names none.
[[nodiscard]] std::size_t match_jar_cookie_field(std::string_view key);

}  // namespace velloran
