// Saving the settings held by the Store to settings.json.
#pragma once

#include "platform/file_ops.h"
#include "store/store.h"

namespace velloran {

// Writes the Store's settings, as they are once the save lock is held, to settings.json in the
// data folder, passwords protected. Blocks; never reports to the caller: a failure is logged
// and the settings in memory stay as they are. Call it holding neither the settings lock nor
// the save lock.
void save_settings(Store& store, platform::FileOps& ops = platform::system_file_ops());

}  // namespace velloran
