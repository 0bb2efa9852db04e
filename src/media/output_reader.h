// Reading the engine's output during a download run: progress lines (our own "VLP" template),
// the final path ("VLFILE"), our marker before post-processing, and standard error kept up to
// 64 KiB for the error sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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

  using Clock = std::chrono::steady_clock;
  // How far back the measured speed looks, and the least span it needs.
  static constexpr auto kRateWindow = std::chrono::seconds(2);
  static constexpr auto kRateMinSpan = std::chrono::milliseconds(500);

  // `converts`: the run extracts audio, so its post-processing always reworks the file.
  // `measure_speed`: the engine fetches fragments on several connections; its own speed figure
  // then counts one of them only, so the speed is measured from the bytes over time instead.
  explicit EngineOutputReader(bool converts, bool measure_speed = false)
      : converts(converts), measure_speed(measure_speed) {}

  // One standard output line; an event to report, or none.
  [[nodiscard]] std::optional<EngineEvent> on_stdout(std::string_view line, Clock::time_point now = Clock::now());
  void on_stderr(std::string_view line);

  [[nodiscard]] const std::optional<std::string>& final_path() const { return final_path_; }
  [[nodiscard]] const std::string& stderr_text() const { return stderr_; }
  // A piece of the stream could not be opened (seen on every line, also past the 64 KiB kept).
  [[nodiscard]] bool missing_piece() const { return missing_piece_; }
  // The engine chose separate streams ("137+140") to be joined into one file.
  [[nodiscard]] bool joins_streams() const { return joined_ > 1; }
  // How many it chose to join; 0 when it joins none.
  [[nodiscard]] std::size_t joined_streams() const { return joined_; }

 private:
  // Bytes per second over the last samples of the summed progress; none while they span too
  // little time or the sum went back (a stream started again).
  std::optional<std::uint64_t> measured_speed(Clock::time_point now, std::uint64_t done);

  bool converts;
  bool measure_speed;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> streams;  // format id -> (done, total)
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;        // (when, summed done)
  std::optional<std::string> final_path_;
  std::string stderr_;
  bool missing_piece_ = false;
  std::size_t joined_ = 0;
};

}  // namespace velloran::media
