// Moving a finished file to the desktop's trash (freedesktop Trash through GIO), deleting it
// directly when the trash refuses.
#pragma once

#include <filesystem>

namespace velloran::platform {

// Never fails towards the caller; afterwards the file is in the trash or gone, unless even the
// direct delete failed.
void recycle_file(const std::filesystem::path& path);

}  // namespace velloran::platform
