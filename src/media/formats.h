// The format list: the engine's description of a page turned into the short list of choices the
// user sees (one per picture size and frame rate, the best sound, three MP3 conversions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloran::json {
class Writer;
}

namespace velloran::media {

struct FormatOption {
  std::string id;
  std::string selector;
  std::string label;
  std::string ext;
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::optional<std::string> vcodec;
  std::optional<std::string> acodec;
  std::optional<std::uint64_t> size;
  bool sizeIsEstimate = true;
  std::string kind;  // "video", "audio" or "convert"
  std::optional<double> tbr;
  friend bool operator==(const FormatOption&, const FormatOption&) = default;
};

// Present only as a non-empty string other than "none".
[[nodiscard]] std::optional<std::string> text_field(const nlohmann::json& object, std::string_view key);
// Any JSON number, as a double.
[[nodiscard]] std::optional<double> number_field(const nlohmann::json& object, std::string_view key);
// A JSON number written as a non-negative integer.
[[nodiscard]] std::optional<std::uint64_t> count_field(const nlohmann::json& object, std::string_view key);

[[nodiscard]] std::string codec_label(std::string_view codec);
// (size, is estimate) of one engine format over the page's duration.
[[nodiscard]] std::pair<std::optional<std::uint64_t>, bool> estimate_size(const nlohmann::json& format,
                                                                          std::optional<double> duration);
// The best of the sound-only formats (by abr, else tbr), only m4a ones when asked.
[[nodiscard]] const nlohmann::json* pick_best_audio(const std::vector<const nlohmann::json*>& audio, bool only_m4a);
[[nodiscard]] std::vector<FormatOption> parse_engine_formats(const nlohmann::json& document);

// Writes one option with its keys in declared order (absent values and non-finite numbers null).
void write_format(json::Writer& w, const FormatOption& f);

}  // namespace velloran::media
