// What a video page offers, as the engine describes it in one JSON document: the title, the
// playlist's entries and the format list, and the "media" answer the page and the extension get.
// Nothing here runs the engine, so the document's reading can be exercised on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/formats.h"

namespace velloran::media {

struct PlaylistEntry {
  std::string url;
  std::string title;
  std::optional<double> duration;
};

struct MediaInfo {
  std::string url;
  std::string title;
  std::optional<std::string> thumbnail;
  std::optional<double> duration;
  std::optional<std::string> uploader;
  std::string extractor;
  std::vector<FormatOption> formats;
  bool isPlaylist = false;
  std::vector<PlaylistEntry> entries;
};

// The engine's document as JSON text: its NaN, Infinity and -Infinity (which it writes where a
// page's figure is one) become null; strings are left as they are.
[[nodiscard]] std::string engine_document_text(std::string_view text);
// The engine's document parsed; throws nlohmann::json::exception when it is not one JSON value.
[[nodiscard]] nlohmann::json parse_engine_document(std::string_view text);

// MediaInfo from the engine's JSON document (the probe without its engine run).
[[nodiscard]] MediaInfo read_media_info(const nlohmann::json& document, const std::string& url);

// The "media" answer of the link probe: "type" first, then MediaInfo's fields in their order.
[[nodiscard]] std::string media_probe_json(const MediaInfo& info);

}  // namespace velloran::media
