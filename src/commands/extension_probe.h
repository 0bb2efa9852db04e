// The extension's page probe ("probe" over the bridge), answered by the video engine: shared by
// the desktop application and the test host, so both answer the browser alike.
#pragma once

#include "bridge/handler.h"

namespace velloran::commands {

// The bridge's probe with the browser's cookies for that page only (their file is removed when
// the probe ends); the missing-engine sentence that names the package when yt-dlp is not found.
[[nodiscard]] bridge::MediaProbe extension_probe();

}  // namespace velloran::commands
