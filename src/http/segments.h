// Cutting a file into byte ranges, and the live state that all connections of one running
// transfer share with each other and with the rest of the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/part_file.h"
#include "runtime/cancel.h"
#include "store/parts.h"

namespace velloran {

struct LiveSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t pos = 0;
  bool active = false;
  // A second connection fetches the rest of this range too (the tail of a slow connection);
  // both write the same bytes at the same offsets and pos moves with whichever is further.
  bool helped = false;

  [[nodiscard]] bool has_bytes_left() const { return pos <= end; }
  [[nodiscard]] std::uint64_t bytes_left() const { return pos <= end ? end - pos + 1 : 0; }
  bool operator==(const LiveSegment&) const = default;
};

// A connection working on a range: its stop signal ends that connection's request or retry
// wait when another connection has finished the range.
struct RangeFetch {
  std::size_t index = 0;
  std::shared_ptr<CancelSignal> stop;
};

struct LiveTransfer {
  // Ranges of the file; while workers run, entries are only appended.
  std::mutex segments_mutex;
  std::vector<LiveSegment> segments;
  std::vector<RangeFetch> fetches;  // under segments_mutex

  // Counts the times the ranges were replaced for a part file emptied or planned anew (under
  // segments_mutex): a checkpoint whose copy of them is older than the last stores nothing.
  std::atomic<std::uint64_t> ranges_restarted{0};

  std::mutex file_mutex;
  std::shared_ptr<PartFile> part_file;

  // Bytes the part file holds; the owner may set it from the stored record before the transfer
  // starts, and the transfer sets it once it knows what it resumes from.
  std::atomic<std::uint64_t> downloaded{0};
  // Bytes received by this run only, for its speed: jumps of `downloaded` are not traffic.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint32_t> connections{0};  // workers running (or the one stream)
  // Connections whose answer's body is arriving now: the count the user is shown.
  std::atomic<std::uint32_t> receiving{0};
  std::atomic<std::uint32_t> retired{0};
  std::atomic<bool> resumable{false};
  // The server offered ranges and then did not honour them: the transfer went on as one
  // stream, and the host is worth one connection only.
  std::atomic<bool> ranges_refused{false};

  // Why the last failed attempt of a connection failed, until a body arrives again. While no
  // connection receives, the download is shown as reconnecting for this reason.
  void report_problem(std::string text);
  void clear_problem();
  [[nodiscard]] std::optional<std::string> problem();

  // The segments as they stand, for checkpoints.
  [[nodiscard]] std::vector<Segment> segment_snapshot();
  [[nodiscard]] std::shared_ptr<PartFile> file();

 private:
  std::mutex problem_mutex;
  std::optional<std::string> problem_text;
  std::atomic<bool> has_problem{false};
};

// Counts one connection as receiving from its first body bytes until it is destroyed, and
// clears the transfer's problem when bytes come again. For the body sinks, on the engine's
// thread.
class ReceivingMark {
 public:
  explicit ReceivingMark(LiveTransfer& live) : live(live) {}
  ~ReceivingMark() {
    if (marked) live.receiving.fetch_sub(1);
  }
  ReceivingMark(const ReceivingMark&) = delete;
  ReceivingMark& operator=(const ReceivingMark&) = delete;
  void bytes_arrived() {
    if (marked) return;
    marked = true;
    live.receiving.fetch_add(1);
    live.clear_problem();
  }

 private:
  LiveTransfer& live;
  bool marked = false;
};

[[nodiscard]] std::vector<Segment> plan_segments(std::uint64_t total, std::uint32_t connections);
[[nodiscard]] std::vector<LiveSegment> to_live_segments(const std::vector<Segment>& segments);
// The entry a first 206 answer from `start` can serve: pos equal to start, bytes left.
[[nodiscard]] std::optional<std::size_t> find_handoff_segment(const std::vector<LiveSegment>& segments,
                                                              std::uint64_t start, std::uint16_t status);
// Bytes already present: the sum over the ranges of what lies between start and pos.
[[nodiscard]] std::uint64_t bytes_present(const std::vector<Segment>& segments);

// The result of one claim for a worker: the index of its range, or nothing left to do.
// Splits the largest active range when no free one is left and it has at least 1 MiB to go.
[[nodiscard]] std::optional<std::size_t> claim_segment(std::vector<LiveSegment>& segments);

// When nothing is left to claim or split: the active range with the most bytes left that no
// second connection helps yet (a later one winning a tie), marked helped.
[[nodiscard]] std::optional<std::size_t> claim_help(std::vector<LiveSegment>& segments);

// Whether any range still has bytes left.
[[nodiscard]] bool any_bytes_left(const std::vector<LiveSegment>& segments);

}  // namespace velloran
