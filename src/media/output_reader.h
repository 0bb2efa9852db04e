// Reading the engine's output during a download run: progress lines (our own "VLP" template),
// the final path ("VLFILE"), our marker before post-processing, and standard error kept up to
// 64 KiB for the error sentence.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "media/media.h"

namespace velloran::media {

// The templates the engine is given; the reader below understands what they print.
inline constexpr std::string_view kProgressTemplate =
    "download:VLP %(progress.downloaded_bytes)s %(progress.total_bytes)s %(progress.total_bytes_estimate)s "
    "%(progress.speed)s %(progress.eta)s %(info.format_id)s";
inline constexpr std::string_view kFinalPathTemplate = "after_move:VLFILE %(filepath)s";
// Printed once before the post-processors (merging, audio extraction, fixups) run.
inline constexpr std::string_view kPostProcessTemplate = "post_process:VLPOST %(format_id)s";

struct ProgressLine {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t speed = 0;
  std::optional<std::uint64_t> eta;
  std::string format_id;
  friend bool operator==(const ProgressLine&, const ProgressLine&) = default;
};

// A "VLP" line, or none when the line is not one.
[[nodiscard]] std::optional<ProgressLine> parse_progress_line(std::string_view line);

class EngineOutputReader {
 public:
  static constexpr std::size_t kStderrLimit = 65'536;

  // `converts`: the run extracts audio, so its post-processing always reworks the file.
  explicit EngineOutputReader(bool converts) : converts(converts) {}

  // One standard output line; an event to report, or none.
  [[nodiscard]] std::optional<EngineEvent> on_stdout(std::string_view line);
  void on_stderr(std::string_view line);

  [[nodiscard]] const std::optional<std::string>& final_path() const { return final_path_; }
  [[nodiscard]] const std::string& stderr_text() const { return stderr_; }

 private:
  bool converts;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> streams;  // format id -> (done, total)
  std::optional<std::string> final_path_;
  std::string stderr_;
};

}  // namespace velloran::media
