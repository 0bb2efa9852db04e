// Reads arbitrary bytes as the engine's description of a page and makes the "media" answer of
// it: formats, playlist entries and the title. Whatever the document holds, the answer is JSON
// that reads back, with a title, every figure finite or null, and no more entries than the limit.
// A text that is already JSON passes the engine's NaN and Infinity reading unchanged.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/media_info.h"

namespace {

using nlohmann::json;

void check(bool condition, const char* what, std::string_view detail) {
  if (condition) return;
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool finite_or_null(const json& v) { return v.is_null() || (v.is_number() && std::isfinite(v.get<double>())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader takes a NUL byte for the end of the text, so only texts without one are compared.
  if (text.find('\0') == std::string_view::npos && json::accept(text))
    check(velloran::media::engine_document_text(text) == text, "JSON text was changed", text);
  json document;
  try {
    document = velloran::media::parse_engine_document(text);
  } catch (const json::exception&) {
    return 0;
  }
  const auto info = velloran::media::read_media_info(document, "https://127.0.0.1/page");
  const auto answer = velloran::media::media_probe_json(info);
  json back;
  try {
    back = json::parse(answer);
  } catch (const json::exception&) {
    check(false, "the answer is not JSON", answer);
  }
  check(back["type"] == "media", "type", answer);
  check(back["title"].is_string() && !back["title"].get_ref<const std::string&>().empty(), "empty title", answer);
  check(finite_or_null(back["duration"]), "duration", answer);
  check(back["formats"].size() == info.formats.size(), "formats", answer);
  for (const auto& f : back["formats"]) {
    check(finite_or_null(f["fps"]) && finite_or_null(f["tbr"]), "format figure", answer);
    check(f["kind"] == "video" || f["kind"] == "audio" || f["kind"] == "convert", "format kind", answer);
    check(f["selector"].is_string() && !f["selector"].get_ref<const std::string&>().empty(), "selector", answer);
  }
  check(back["entries"].size() <= 2000, "entries", answer);
  for (const auto& e : back["entries"]) check(finite_or_null(e["duration"]), "entry duration", answer);
  check(!info.isPlaylist || info.formats.empty(), "a playlist with formats", answer);
  return 0;
}
