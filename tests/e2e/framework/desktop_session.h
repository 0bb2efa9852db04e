// Desktop tests run on their own X server and session bus: when started without them, the test
// program starts Xvfb and runs itself again under dbus-run-session, on a bus that activates none of
// the system's services. Helpers to drive the GTK loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace velloran::test {

// True when this process has a display and a session bus to use.
[[nodiscard]] bool desktop_available();

// Runs the main loop until `done` holds or `limit` passes; returns `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the main loop for `duration`.
void pump_for(std::chrono::milliseconds duration);

// Starts the window manager once for this process (when installed).
void start_window_manager();

// Where tests leave screenshots for people to look at.
[[nodiscard]] std::filesystem::path artifacts_folder();

// Page-side helper for the scripts a test runs in a window: report(what, value) invokes "seen".
inline constexpr const char* kReport =
    "window.__h = window.webkit.messageHandlers.velloran;"
    "window.__report = (what, value) => window.__h.postMessage({kind: 'invoke', command: 'seen', args: {what, value}});";

}  // namespace velloran::test
