// The event sinks of the download manager and of the browser bridge: the desktop side effects
// some events carry (a sound, a notification, a popup, the main window), then the event itself
// to every window.
#pragma once

#include <memory>

#include "manager/manager.h"

namespace velloran::app {

// Reads the settings afresh for every event, so a changed setting applies from the next one.
[[nodiscard]] EventSink make_download_sink(std::shared_ptr<Store> store);
[[nodiscard]] EventSink make_bridge_sink();

}  // namespace velloran::app
