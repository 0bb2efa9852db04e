#include "media/output_reader.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "media/engine_error.h"
#include "strings/ascii_space.h"

namespace velloran::media {
namespace {


// A field as a count: negative gives 0, a fraction is cut off, too large saturates; none when it
// is not a number (the engine writes NA for what it does not know).
std::optional<std::uint64_t> count(std::string_view field) {
  double v = 0;
  const auto* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, v);
  if (ec == std::errc::result_out_of_range) {
    return field.starts_with('-') ? 0 : std::numeric_limits<std::uint64_t>::max();
  }
  if (ec != std::errc() || ptr != end || std::isnan(v)) return std::nullopt;
  if (v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

bool is_decimal(std::string_view s) {
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  bool digit = false;
  bool dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::optional<ProgressLine> parse_progress_line(std::string_view line) {
  line = trim_ascii_space(line);
  if (!line.starts_with("VLP ")) return std::nullopt;
  std::vector<std::string_view> fields;
  auto rest = line.substr(4);
  while (!rest.empty()) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !is_ascii_space(rest[n])) ++n;
    if (n > 0) fields.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (fields.size() < 6 || !is_decimal(fields[0])) return std::nullopt;
  ProgressLine p;
  p.downloaded = count(fields[0]).value_or(0);
  p.total = count(fields[1]).value_or(count(fields[2]).value_or(0));
  p.speed = count(fields[3]).value_or(0);
  p.eta = count(fields[4]);
  p.format_id = std::string(fields[5]);
  return p;
}

std::optional<std::uint64_t> EngineOutputReader::measured_speed(Clock::time_point now, std::uint64_t done) {
  if (!samples.empty() && done < samples.back().second) samples.clear();
  samples.emplace_back(now, done);
  // Keep one sample at or before the window's start, so the span covers the whole window.
  while (samples.size() > 2 && samples[1].first <= now - kRateWindow) samples.pop_front();
  const auto& [since, from] = samples.front();
  const auto span = std::chrono::duration<double>(now - since).count();
  if (now - since < kRateMinSpan || span <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(static_cast<double>(done - from) / span);
}

std::optional<EngineEvent> EngineOutputReader::on_stdout(std::string_view line, Clock::time_point now) {
  if (const auto p = parse_progress_line(line)) {
    streams[p->format_id] = {p->downloaded, std::max(p->total, p->downloaded)};
    EngineProgress e;
    for (const auto& [id, figures] : streams) {
      e.done += figures.first;
      e.total += figures.second;
    }
    e.speed = p->speed;
    if (measure_speed) {
      if (const auto measured = measured_speed(now, e.done)) e.speed = *measured;
    }
    e.eta = p->eta;
    return e;
  }
  if (line.starts_with("VLFILE ")) {
    final_path_ = std::string(trim_ascii_space(line.substr(7)));
    return std::nullopt;
  }
  // The marker comes before every post-processing, also the quick fix-ups of a single file; the
  // record shows "merging" only when streams are joined ("137+140") or the sound is converted,
  // so that a plain video never flashes it. The engine's own "[Merger]" lines are silenced by
  // "--print", which is why it prints our marker at all.
  if (line.starts_with("VLPOST ")) {
    const auto format_id = trim_ascii_space(line.substr(7));
    if (format_id.find('+') != std::string_view::npos)
      joined_ = 1 + static_cast<std::size_t>(std::count(format_id.begin(), format_id.end(), '+'));
    if (converts || format_id.find('+') != std::string_view::npos) return EngineMerging{};
    return std::nullopt;
  }
  if (line.find("[Merger]") != std::string_view::npos || line.find("[ExtractAudio]") != std::string_view::npos)
    return EngineMerging{};
  return std::nullopt;
}

void EngineOutputReader::on_stderr(std::string_view line) {
  if (!missing_piece_ && reports_missing_piece(line)) missing_piece_ = true;
  if (stderr_.size() >= kStderrLimit) return;
  stderr_.append(line);
  stderr_.push_back('\n');
}

}  // namespace velloran::media
