/*
 * Each method copies shared state under its mutex, then sorts or flushes unlocked, so other
 * threads don't wait on that work.
 */
#include "manager/live_transfer.h"

#include <algorithm>

namespace velloran {

std::vector<Segment> LiveTransfer::segment_positions() {
  std::vector<Segment> out;
  {
    std::lock_guard lock(segments_mutex);
    out.reserve(segments.size());
    for (const auto& s : segments) out.push_back({s.start, s.end, s.pos});
  }
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  return out;
}

void LiveTransfer::flush_part_file() {
  std::shared_ptr<PartFile> file;
  {
    std::lock_guard lock(part_file_mutex);
    // This share keeps the descriptor open through the flush, even if `part_file` is reset or
    // replaced meanwhile.
    file = part_file;
  }
  if (file) (void)file->flush();
}

}  // namespace velloran
