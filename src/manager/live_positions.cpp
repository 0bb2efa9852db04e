#include "manager/live_positions.h"

#include <algorithm>

#include "manager/manager.h"

namespace velloran {

void save_live_positions(Manager& manager, const std::string& id, LiveTransfer& live) {
  auto positions = live.segment_snapshot();
  std::stable_sort(positions.begin(), positions.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  if (auto file = live.file()) (void)file->flush();
  if (positions.empty()) return;
  update_download(*manager.store, id, [&](Download& d) { d.segments = std::move(positions); });
}

}  // namespace velloran
