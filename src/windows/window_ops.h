// The program's window operations over the desktop framework: the main window, the "confirm" and
// "done" popups and the downloads widget. Every function here runs on the main thread; other
// threads hand them over with Application::run_window_op.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/application.h"
#include "windows/placement.h"

namespace velloran::windows {

// When the widget was last hidden by a toggle or by losing the focus, in milliseconds since
// 1970; 0 at start.
extern std::atomic<std::uint64_t> widget_hidden_at;

// The wall clock in milliseconds since 1970, 0 before it.
[[nodiscard]] std::uint64_t wall_ms();

// Paints "main" in the background colour of the page's palette for `theme` ("light", "dark" or
// "system"), or of the first run's welcome when `welcome`, so that the window shows no other
// colour before the page's first paint.
void paint_main_window(framework::Application& app, const std::string& theme, bool welcome);

// Restores, shows and focuses "main".
void show_main_window(framework::Application& app);

// Opens the popup `label` at `route`, or gives the open one the new route ("popup:route"). The
// "done" popup appears without taking the keyboard focus from the window the user is typing in;
// the "confirm" popup asks for an answer and takes it.
void route_popup(framework::Application& app, const std::string& label, const std::string& route);
// The confirm popup follows download `id` to its end: while it is on the screen showing it, a
// route of the done popup to that download is not taken (one popup for one download). A new
// confirm route ends the following.
void confirm_follows(const std::string& id);
// Whether the confirm popup is on the screen following download `id`.
[[nodiscard]] bool confirm_shows(framework::Application& app, const std::string& id);
// The done popup for download `id`, unless the confirm popup shows that download already.
void route_done_popup(framework::Application& app, const std::string& id);
void fit_popup_window(framework::Application& app, const std::string& label, double height);
void minimize_popup_window(framework::Application& app, const std::string& label);
void close_popup_window(framework::Application& app, const std::string& label);

// A dialog or a menu of the main window opened (or closed): the popups stop floating above
// everything and go under the main window, so as not to cover it, until it closes.
void main_overlay(framework::Application& app, bool open);
// A file dialog of the main window opened (or closed): the same for as long as one is open.
void main_file_dialog(framework::Application& app, bool open);

// `anchor` is a tray click in physical pixels.
void toggle_widget(framework::Application& app, std::optional<Point> anchor);
void show_widget_flyout(framework::Application& app, std::optional<Point> anchor);
void place_widget_window(framework::Application& app, double height);
// The widget lost the focus: it hides and remembers when.
void widget_focus_lost(framework::Application& app);

}  // namespace velloran::windows
