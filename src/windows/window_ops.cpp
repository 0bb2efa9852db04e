#include "windows/window_ops.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

namespace velloran::windows {

std::atomic<std::uint64_t> widget_hidden_at{0};

namespace {

Size current_screen(framework::Application& app) {
  const auto monitor = app.primary_monitor();
  if (!monitor.found) return screen_size(std::nullopt);
  return screen_size(Size{static_cast<double>(monitor.geometry.width), static_cast<double>(monitor.geometry.height)});
}

double current_scale(framework::Application& app) {
  const auto monitor = app.primary_monitor();
  return monitor.found && monitor.scale > 0 ? monitor.scale : 1;
}

int px(double v) { return static_cast<int>(std::lround(v)); }

// The shared look of the popups and the widget: no frame, see-through, fixed size, on top and
// off the taskbar.
framework::WindowAttributes floating(const std::string& label, const std::string& route, double width, double height,
                                     Point at) {
  framework::WindowAttributes a;
  a.label = label;
  a.route = route;
  a.title = "Velloran";
  a.width = px(width);
  a.height = px(height);
  a.resizable = false;
  a.decorated = false;
  a.transparent = true;
  a.always_on_top = true;
  a.skip_taskbar = true;
  a.visible = true;
  a.focus_on_show = true;
  a.position = std::make_pair(px(at.x), px(at.y));
  return a;
}

}  // namespace

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void paint_main_window(framework::Application& app, const std::string& theme, bool welcome) {
  // The page's --bg in each palette, and the welcome's --navy, which it shows whatever the theme.
  constexpr framework::Colour light{0xf6, 0xf8, 0xfb}, dark{0x0b, 0x11, 0x20}, navy{0x0e, 0x14, 0x22};
  const bool is_dark = theme == "dark" || (theme == "system" && app.desktop_prefers_dark());
  app.set_background("main", welcome ? navy : is_dark ? dark : light);
}

void show_main_window(framework::Application& app) {
  if (!app.has_window("main")) return;
  app.unminimize("main");
  app.show("main");
  app.focus("main");
}

namespace {

// A dialog or a menu of the main window is open: popups do not float over it.
bool main_covered = false;

// The popups routed while it was open: they come up when it closes.
std::set<std::string> rise_when_uncovered;

// The main window is on the screen with a dialog or a menu open in it.
bool main_busy(framework::Application& app) {
  return main_covered && app.is_visible("main") && !app.is_minimized("main");
}

// Where each popup was last put by the code below. A window just built or moved may report the
// top-left corner until the window manager has placed it; its frame is read from here meanwhile.
std::map<std::string, Point> placed;

std::optional<Frame> popup_frame(framework::Application& app, const std::string& label) {
  const auto r = app.frame(label);
  if (!r) return std::nullopt;
  Frame f{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
          static_cast<double>(r->height)};
  if (const auto it = placed.find(label); it != placed.end() && f.x == 0 && f.y == 0) {
    f.x = it->second.x;
    f.y = it->second.y;
  }
  return f;
}

// The popups put beside the other one to keep clear of it. The done popup goes back to its own
// place once the confirm popup is gone, where it covers least of the main window (pushed to the
// side it stands over the rows' buttons). The confirm popup, which the user is answering or
// watching, stays where it is; so does a popup the user dragged away.
std::set<std::string> aside;

// Puts the done popup back at its own place if it was put aside.
void back_from_aside(framework::Application& app, const std::string& label) {
  if (label != "done" || !aside.erase(label) || !app.has_window(label)) return;
  const Point home = popup_position(current_screen(app));
  app.set_position(label, px(home.x), px(home.y));
  placed[label] = home;
}

// The frame of the other popup while it is on the screen.
std::optional<Frame> other_popup(framework::Application& app, const std::string& label) {
  const std::string other = label == "done" ? "confirm" : "done";
  if (!app.is_visible(other) || app.is_minimized(other)) return std::nullopt;
  return popup_frame(app, other);
}

}  // namespace

namespace {

// The download the confirm popup follows since its Start, empty when none.
std::string confirm_following;

}  // namespace

void confirm_follows(const std::string& id) { confirm_following = id; }

bool confirm_shows(framework::Application& app, const std::string& id) {
  return !id.empty() && confirm_following == id && app.has_window("confirm") && app.is_visible("confirm") &&
         !app.is_minimized("confirm");
}

void route_done_popup(framework::Application& app, const std::string& id) {
  if (confirm_shows(app, id)) return;
  route_popup(app, "done", "done?id=" + id);
}

void route_popup(framework::Application& app, const std::string& label, const std::string& route) {
  // Another request in the confirm popup: it no longer shows the download it followed.
  if (label == "confirm") confirm_following.clear();
  // Over an open dialog of the main window a popup neither floats nor takes the keyboard, where
  // keys meant for the dialog would press its buttons unseen: it waits under the main window.
  const bool under = main_busy(app);
  const bool takes_focus = label != "done" && !under;
  const auto other = other_popup(app, label);
  if (under) rise_when_uncovered.insert(label);
  // A window mapped without asking for the keyboard is put under the active one by the window
  // manager; the main window is raised again all the same, for those that put it on top.
  const auto stay_under = [&] {
    if (under) app.focus("main");
  };
  if (app.has_window(label)) {
    framework::Application::emit_to(label, "popup:route", route);
    app.unminimize(label);
    app.set_skip_taskbar(label, true);
    // It comes back where it was, unless the other popup now stands there; put aside for the
    // other one before, and the other gone, it comes back to its own place.
    if (const auto mine = popup_frame(app, label); mine && other) {
      const Point at = popup_clear_of(*mine, *other, current_screen(app));
      if (at.x != mine->x || at.y != mine->y) {
        app.set_position(label, px(at.x), px(at.y));
        placed[label] = at;
        aside.insert(label);
      }
    } else if (!other) {
      back_from_aside(app, label);
    }
    app.set_always_on_top(label, !under);
    app.set_focus_on_show(label, takes_focus);
    app.show(label);
    if (takes_focus) app.focus(label);
    stay_under();
    return;
  }
  const Point home = popup_position(current_screen(app));
  Point at = home;
  if (other) at = popup_clear_of(Frame{at.x, at.y, kPopupWidth, kPopupHeight}, *other, current_screen(app));
  auto attributes = floating(label, route, kPopupWidth, kPopupHeight, at);
  attributes.focus_on_show = takes_focus;
  attributes.always_on_top = !under;
  if (app.create_window(attributes)) {
    placed[label] = at;
    if (at != home) aside.insert(label);
  }
  stay_under();
}

namespace {

// What covers the main window: a dialog or menu of its page, and the file dialogs it opened.
bool page_covers = false;
int file_dialogs_open = 0;

void cover_main(framework::Application& app, bool open) {
  main_covered = open;
  bool lowered = false;
  for (const char* label : {"confirm", "done"}) {
    if (!app.is_visible(label)) continue;
    app.set_always_on_top(label, !open);
    lowered = lowered || open;
  }
  // No longer above the others, a popup still stands over the main window until it is raised.
  if (lowered && app.is_visible("main") && !app.is_minimized("main")) app.focus("main");
  if (open) return;
  // A confirm popup that came meanwhile asks for an answer: now it takes the keyboard.
  for (const auto& label : rise_when_uncovered) {
    if (label == "done" || !app.is_visible(label) || app.is_minimized(label)) continue;
    app.set_focus_on_show(label, true);
    app.focus(label);
  }
  rise_when_uncovered.clear();
}

}  // namespace

void main_overlay(framework::Application& app, bool open) {
  page_covers = open;
  cover_main(app, page_covers || file_dialogs_open > 0);
}

void main_file_dialog(framework::Application& app, bool open) {
  file_dialogs_open = std::max(0, file_dialogs_open + (open ? 1 : -1));
  cover_main(app, page_covers || file_dialogs_open > 0);
}

void fit_popup_window(framework::Application& app, const std::string& label, double height) {
  if (!app.has_window(label)) return;
  app.set_size(label, px(kPopupWidth), px(popup_fit_height(height)));
}

void minimize_popup_window(framework::Application& app, const std::string& label) {
  if (!app.has_window(label)) return;
  app.set_skip_taskbar(label, false);
  app.minimize(label);
}

void close_popup_window(framework::Application& app, const std::string& label) {
  if (!app.has_window(label)) return;
  const bool had_keys = app.is_active(label);
  app.hide(label);
  // The other popup, put aside for this one, goes back to its own place.
  const std::string other = label == "done" ? "confirm" : label == "confirm" ? "done" : "";
  if (!other.empty() && app.is_visible(other)) back_from_aside(app, other);
  // The keyboard goes back to the main window when it is there to take it: a hidden popup must
  // not keep it (Ctrl+N and the rest would go nowhere).
  if (had_keys && app.is_visible("main") && !app.is_minimized("main")) app.focus("main");
}

void toggle_widget(framework::Application& app, std::optional<Point> anchor) {
  if (anchor) anchor = logical_anchor(*anchor, current_scale(app));
  if (app.has_window("widget") && app.is_visible("widget")) {
    app.hide("widget");
    widget_hidden_at.store(wall_ms());
    return;
  }
  if (widget_may_show(wall_ms(), widget_hidden_at.load())) show_widget_flyout(app, anchor);
}

void show_widget_flyout(framework::Application& app, std::optional<Point> anchor) {
  const Size screen = current_screen(app);
  if (!app.has_window("widget")) {
    (void)app.create_window(floating("widget", "widget", kWidgetWidth, kWidgetHeight,
                                     widget_position(anchor, kWidgetHeight, screen)));
    return;
  }
  // The framework works in logical pixels already, so the frame needs no scaling here.
  const auto frame = app.frame("widget");
  const double height = frame && frame->height > 0 ? frame->height : kWidgetHeight;
  const Point at = widget_position(anchor, height, screen);
  // Moving a hidden window sets where show() puts it back (show repeats the move once mapped).
  app.set_position("widget", px(at.x), px(at.y));
  app.show("widget");
  app.focus("widget");
  // Every window hears of it, as of every event that does not name its one window.
  framework::Application::emit_all("flyout:open", nullptr);
}

void place_widget_window(framework::Application& app, double height) {
  if (!app.has_window("widget")) return;
  const auto frame = app.frame("widget");
  std::optional<double> current;
  std::optional<Point> position;
  if (frame) {
    current = frame->height;
    position = Point{static_cast<double>(frame->x), static_cast<double>(frame->y)};
  }
  const auto fit = widget_fit(height, current, position, current_screen(app));
  if (!fit) return;
  app.set_size("widget", px(fit->width), px(fit->height));
  app.set_position("widget", px(fit->x), px(fit->y));
}

void widget_focus_lost(framework::Application& app) {
  app.hide("widget");
  widget_hidden_at.store(wall_ms());
}

}  // namespace velloran::windows
