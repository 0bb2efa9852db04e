/*
 * Plans the ranges of a file, hands them out to connections and measures what is left. A claim
 * takes a free range first, then cuts the largest slow one in two; when that gives nothing,
 * claim_help lets a second connection join a range. Both use keeps_waiting to judge whether a
 * range is slow enough. The free functions lock nothing, so a caller passing the live list must
 * hold segments_mutex, while LiveTransfer's methods lock for themselves and must not be called
 * with that mutex held.
 */
#include "http/segments.h"

#include <algorithm>

namespace velloran {

namespace {

// A connection with this many bytes waiting in its socket keeps nobody waiting. A connection
// that is read as fast as it brings its bytes has next to none.
constexpr std::uint64_t busy_backlog = 256 * 1024;

}  // namespace

bool LiveSegment::keeps_waiting(std::chrono::steady_clock::time_point now) const {
  // With no pace measured yet, only the age of the claim counts, so a range just claimed is not
  // split at once.
  if (!flow) return now - claimed >= worth_sharing;
  if (flow->backlog >= busy_backlog) return false;
  // Its pace until now: a connection that stopped bringing bytes slows down as time passes.
  const auto elapsed = std::chrono::duration<double>(now - flow->since).count();
  // No pace can be worked out without time or bytes, and the division below would be by zero; such
  // a connection counts as slow.
  if (elapsed <= 0 || flow->taken == 0) return true;
  // Bytes left divided by the pace so far: 8 MiB left after 2 MiB in 4 s gives 16 s. If nothing
  // more arrives, the same range gives 32 s at 8 s.
  const double left_seconds = static_cast<double>(bytes_left()) * elapsed / static_cast<double>(flow->taken);
  return left_seconds >= std::chrono::duration<double>(worth_sharing).count();
}

std::vector<Segment> LiveTransfer::segment_snapshot() {
  std::lock_guard lock(segments_mutex);
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back({s.start, s.end, s.pos});
  return out;
}

// Hands out a share of the file, so a caller can go on using it after the driver has reset
// part_file.
std::shared_ptr<PartFile> LiveTransfer::file() {
  std::lock_guard lock(file_mutex);
  return part_file;
}

void LiveTransfer::report_problem(std::string text) {
  std::lock_guard lock(problem_mutex);
  problem_text = std::move(text);
  has_problem = true;
}

void LiveTransfer::clear_problem() {
  // The flag is read without the lock to keep the usual case, no problem, cheap. It is written
  // only under problem_mutex, together with the text.
  if (!has_problem.load()) return;
  std::lock_guard lock(problem_mutex);
  problem_text.reset();
  has_problem = false;
}

std::optional<std::string> LiveTransfer::problem() {
  if (!has_problem.load()) return std::nullopt;
  std::lock_guard lock(problem_mutex);
  return problem_text;
}

std::vector<Segment> plan_segments(std::uint64_t total, std::uint32_t connections) {
  if (total == 0) return {};
  if (connections == 0) connections = 1;
  // Each part gets at least 1 MiB, so a small file uses fewer parts than connections: 3 MiB with 8
  // connections gives 3.
  const std::uint64_t parts = total <= 0xFFFFF ? 1 : std::min<std::uint64_t>(total >> 20, connections);
  const std::uint64_t length = total / parts;
  std::vector<Segment> out;
  out.reserve(parts);
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t start = length * i;
    // Ends are inclusive, and the last part takes the remainder. 10485765 bytes over 4 connections
    // give a length of 2621441, and the last part runs from 7864323 to 10485764, one byte longer.
    const std::uint64_t end = i + 1 == parts ? total - 1 : length * (i + 1) - 1;
    out.push_back({start, end, start});
  }
  return out;
}

std::vector<LiveSegment> to_live_segments(const std::vector<Segment>& segments) {
  std::vector<LiveSegment> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back({s.start, s.end, s.pos, false});
  return out;
}

std::optional<std::size_t> find_handoff_segment(const std::vector<LiveSegment>& segments, std::uint64_t start,
                                                std::uint16_t status) {
  if (status != 206) return std::nullopt;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (segments[i].pos == start && segments[i].has_bytes_left()) return i;
  return std::nullopt;
}

std::uint64_t bytes_present(const std::vector<Segment>& segments) {
  std::uint64_t sum = 0;
  for (const auto& s : segments) {
    // A stored range may be damaged (pos before start, or far past end): count only what lies
    // inside it.
    const auto limit = s.end == UINT64_MAX ? s.end : s.end + 1;
    const auto pos = std::min(s.pos, limit);
    if (pos > s.start) sum += pos - s.start;
  }
  return sum;
}

std::optional<std::size_t> claim_segment(std::vector<LiveSegment>& segments, std::chrono::steady_clock::time_point now) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].active && segments[i].has_bytes_left()) {
      segments[i].active = true;
      segments[i].claimed = now;
      // Drops the pace of the range's previous connection, which would misjudge the new one.
      segments[i].flow.reset();
      return i;
    }
  }
  std::optional<std::size_t> largest;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (!s.active || !s.has_bytes_left() || !s.keeps_waiting(now)) continue;
    if (!largest || s.bytes_left() >= segments[*largest].bytes_left()) largest = i;
  }
  if (!largest) return std::nullopt;
  auto& victim = segments[*largest];
  const auto remaining = victim.bytes_left();
  if (remaining < 0x100000) return std::nullopt;
  const auto half = remaining >> 1;
  // Takes the upper half, where the victim has not yet written. 3 MiB left at pos 0 become 0 to
  // 1572863 for the victim and 1572864 to 3145727 for the new range; an odd byte goes to the new
  // one.
  LiveSegment taken{victim.pos + half, victim.end, victim.pos + half, true};
  taken.claimed = now;
  victim.end = victim.pos + half - 1;
  // Comes after the last use of `victim`, a reference that push_back may invalidate. Appending
  // keeps the indices other workers hold valid.
  segments.push_back(taken);
  return segments.size() - 1;
}

std::optional<std::size_t> claim_help(std::vector<LiveSegment>& segments, std::chrono::steady_clock::time_point now) {
  std::optional<std::size_t> largest;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (!s.active || s.helped || !s.has_bytes_left() || !s.keeps_waiting(now)) continue;
    if (!largest || s.bytes_left() >= segments[*largest].bytes_left()) largest = i;
  }
  // The bounds stay as they are, so both connections work on the same index; the mark keeps a
  // third from joining.
  if (largest) segments[*largest].helped = true;
  return largest;
}

bool any_bytes_left(const std::vector<LiveSegment>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const LiveSegment& s) { return s.has_bytes_left(); });
}

}  // namespace velloran
