// Saving a running transfer's progress into its record: the positions are copied first and the
// part file flushed after, so that stored positions never claim bytes that are not on disk.
#pragma once

#include <string>

#include "http/segments.h"

namespace velloran {

class Manager;

// Copies the positions (sorted by start), flushes the part file, then stores the copy in the
// record when it is not empty and `live` is still the registered transfer of `id`. Blocks on
// the flush; holds no lock of the manager meanwhile.
void save_live_positions(Manager& manager, const std::string& id, LiveTransfer& live);

}  // namespace velloran
