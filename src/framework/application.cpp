/*
 * Owns the top-level windows, each a GTK window around one web view, and runs the GTK main loop
 * from run until exit. GTK belongs to the main thread, so other threads go through run_window_op,
 * emit_to and emit_all, which post a task that looks the application up when it runs. The other
 * window methods act at once and must be called on the main thread. GTK and page signals come back
 * through handlers that hold a raw Window pointer, so a Window must outlive its widgets.
 */
#include "framework/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/application_private.h"
#include "framework/main_queue.h"
#include "framework/navigation.h"

namespace velloran::framework {

// Set by the constructor and cleared by the destructor. Posted tasks and signal handlers reach the
// object through it and test it for null, so one that runs late does nothing.
Application* the_application = nullptr;

namespace {

// Tracks whether the page can take scripts. A new load makes it unready again, and the end of the
// load runs the waiting scripts in the order they were queued.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w->page_ready = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->page_ready = true;
    while (!w->pending_scripts.empty()) {
      // Taken off the queue before it is evaluated, so each script runs once.
      const auto script = std::move(w->pending_scripts.front());
      w->pending_scripts.pop_front();
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }
}

}  // namespace

// Carries out what the page or toggle_maximize asks of a window. Minimizing, maximizing and
// dragging go to GTK; the rest is only reported as an event.
void Application::Impl::window_op(Window& w, WindowOp op) {
  GtkWindow* window = GTK_WINDOW(w.window);
  switch (op) {
    case WindowOp::minimize:
      gtk_window_iconify(window);
      break;
    case WindowOp::toggle_maximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    // Nothing is closed here: the event handler decides what a close request means.
    case WindowOp::close:
      window_event(w.label, WindowEventKind::close_requested);
      break;
    case WindowOp::overlay_open:
      window_event(w.label, WindowEventKind::overlay_opened);
      break;
    case WindowOp::overlay_closed:
      window_event(w.label, WindowEventKind::overlay_closed);
      break;
    case WindowOp::start_dragging:
      // Moving needs the press that began it; the page asks right after its own mousedown.
      if (w.last_press.button != 0) {
        // The window manager takes over the move from here. It needs the press's button, its
        // position on the screen and its time to tie the drag to that press.
        gtk_window_begin_move_drag(window, static_cast<gint>(w.last_press.button), w.last_press.x_root,
                                   w.last_press.y_root, w.last_press.time);
      }
      break;
  }
}

Application::Application(CommandDispatcher& dispatcher) : impl_(std::make_unique<Impl>(dispatcher)) {
  keep_gl_out_of_this_process();
  // GLib accepts a log writer only once per process.
  static const bool writer_set = (g_log_set_writer_func(log_glib, nullptr, nullptr), true);
  (void)writer_set;
  register_page_scheme(Impl::on_scheme_request);
  set_default_window_icon();
  // Both exit and the destructor close the queue, so an application made after an earlier one has
  // to open it again.
  reopen_main_queue();
  the_application = this;
}

// Closes the queue first so that no new task is posted while the windows go away.
Application::~Application() {
  close_main_queue();
  for (auto& [label, w] : impl_->windows) {
    // The widgets go while their Window objects still exist, because signals sent during
    // destruction carry pointers to them. The map is cleared only afterwards.
    if (w->window) gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
  if (impl_->message_context) g_object_unref(impl_->message_context);
  // Leaves the pointer alone if another application has taken it over.
  if (the_application == this) the_application = nullptr;
}

Application* Application::current() { return the_application; }

// The application is looked up when the task runs, not when it is posted, so a task that outlives
// it is dropped quietly. The result is that of the posting and does not tell whether the operation
// ran.
bool Application::run_window_op(std::function<void(Application&)> op) {
  return post_to_main([op = std::move(op)] {
    if (auto* app = Application::current()) op(*app);
  });
}

void Application::emit_to(std::string label, std::string name, nlohmann::json payload) {
  (void)run_window_op([label = std::move(label), name = std::move(name), payload = std::move(payload)](Application& a) {
    // The window is looked up on the main thread; if it has gone by then, the event is dropped.
    if (auto* w = a.impl_->find(label)) a.impl_->deliver_script(*w, emit_script(name, payload));
  });
}

void Application::emit_all(std::string name, nlohmann::json payload) {
  (void)run_window_op([name = std::move(name), payload = std::move(payload)](Application& a) {
    // Built once and shared, so the payload is not serialized again for each window.
    const auto script = emit_script(name, payload);
    for (auto& [label, w] : a.impl_->windows) a.impl_->deliver_script(*w, script);
  });
}

// Builds the window, its web view and the signal handlers, then starts the page load and shows the
// window if asked. Returns false, with nothing created, for an empty label or one already in use.
bool Application::create_window(const WindowAttributes& at) {
  if (at.label.empty() || impl_->find(at.label)) return false;
  auto w = std::make_unique<Window>();
  w->label = at.label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, at.title.c_str());
  gtk_window_set_role(window, at.label.c_str());
  gtk_window_set_decorated(window, at.decorated);
  gtk_window_set_resizable(window, at.resizable);
  gtk_window_set_keep_above(window, at.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, at.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, at.skip_taskbar);
  gtk_window_set_focus_on_map(window, at.focus_on_show);
  gtk_window_set_default_size(window, at.width, at.height);
  // GTK sizes a fixed window by its size request and ignores the default size set above.
  if (!at.resizable) gtk_widget_set_size_request(w->window, at.width, at.height);
  // A limit is switched on by its width alone, and the height is passed along with it. With
  // min_width 400 and max_width 0 only the minimum hint is set.
  if (at.min_width > 0 || at.max_width > 0) {
    GdkGeometry geometry{};
    int hints = 0;
    if (at.min_width > 0) {
      geometry.min_width = at.min_width;
      geometry.min_height = at.min_height;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (at.max_width > 0) {
      geometry.max_width = at.max_width;
      geometry.max_height = at.max_height;
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  // Without a compositing manager a transparent margin is drawn black: such a screen gets an
  // opaque window, and the page is told to draw its card without the margin.
  const bool see_through = at.transparent && gdk_screen_is_composited(gtk_widget_get_screen(w->window));
  if (see_through) {
    // An RGBA visual lets the page's transparent background show the desktop behind it.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
      gtk_widget_set_visual(w->window, visual);
    }
    // Keeps GTK from painting the theme's background over the transparent area.
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  if (at.centered) {
    const auto monitor = primary_monitor();
    // Centred in the work area, which leaves out panels and docks, and not in the whole monitor.
    const auto [x, y] = centre_in(monitor.work_area, at.width, at.height);
    gtk_window_move(window, x, y);
  } else if (at.position) {
    gtk_window_move(window, at.position->first, at.position->second);
  }

  w->content = webkit_user_content_manager_new();
  // The name must match the detail of the signal connected below, and the page posts its messages
  // to the handler of that name.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "velloran", nullptr);
  if (at.transparent && !see_through) {
    // Injected at document start, so the flag is there before the page's own scripts run, and
    // again on each later load.
    WebKitUserScript* opaque = webkit_user_script_new(
        "window.__velloranOpaque = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, opaque);
    webkit_user_script_unref(opaque);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (g_getenv("VELLORAN_PAGE_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is a list and a few cards: painted in software it costs the web process less than
  // half the memory that accelerated compositing takes (measured with software GL: about 130 MB
  // against 260 MB of proportional set size with ten thousand rows), at no visible loss.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Every window after the first shares the first one's web process: a page that needs a
  // process of its own would cost about a hundred megabytes for each popup and the widget.
  WebKitWebView* related = nullptr;
  for (const auto& [label, other] : impl_->windows) {
    if (other->view) {
      related = WEBKIT_WEB_VIEW(other->view);
      break;
    }
  }
  // A related view takes over the other view's web context, so page_context is passed only when
  // there is no view to share with.
  w->view = GTK_WIDGET(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "settings",
                                              settings, "related-view", related, nullptr)
                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "settings",
                                              settings, "web-context", page_context(), nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);
  if (see_through) {
    // The view would otherwise fill its area with an opaque colour and hide the RGBA visual.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w->view), &clear);
  }
  // The handlers keep this address. It stays valid when the unique_ptr moves into the map, since
  // the Window itself does not move.
  Window* raw = w.get();
  g_signal_connect(w->content, "script-message-with-reply-received::velloran",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     // Looked up on each signal instead of being captured, so a message that comes
                     // after the application has gone is ignored.
                     if (auto* app = Application::current()) app->impl_->on_page_message(*win, value, reply);
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), raw);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), raw);
  g_signal_connect(w->view, "key-press-event", G_CALLBACK(on_key_press), raw);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_pointer_motion), raw);
  g_signal_connect(w->view, "query-tooltip", G_CALLBACK(on_query_tooltip), raw);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), raw);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), raw);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), raw);
  // The window manager's close button ends in the same event as the page's own close request, so
  // one handler decides for both.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     if (auto* app = Application::current()) {
                       app->impl_->window_event(win->label, WindowEventKind::close_requested);
                     }
                     return TRUE;  // never destroyed by a close
                   }),
                   raw);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     if (auto* app = Application::current()) {
                       app->impl_->window_event(win->label, WindowEventKind::focus_lost);
                     }
                     // FALSE lets GTK go on with its own focus handling; TRUE would stop it.
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     if (auto* app = Application::current()) {
                       app->impl_->window_event(win->label, WindowEventKind::focus_gained);
                     }
                     return FALSE;
                   }),
                   raw);

  gtk_container_add(GTK_CONTAINER(w->window), w->view);
  gtk_widget_show(w->view);
  // Loaded after the handlers are connected, so that the first load's start and finish are seen
  // and navigation rules apply to it.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), page_address(at.route).c_str());
  if (at.visible) {
    gtk_widget_show(w->window);
    // Presenting would take the focus, so a window that must not have it is only shown.
    if (at.focus_on_show) gtk_window_present(window);
  }
  impl_->windows.emplace(at.label, std::move(w));
  return true;
}

bool Application::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> Application::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

// Brings a window back where it was hidden. As in the other methods that act on a label, an
// unknown one is ignored.
void Application::show(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return;
  // Where a hidden window was when it went away (none when it is on screen).
  const bool place = !gtk_widget_get_visible(w->window) && w->hidden_at.has_value();
  const auto [x, y] = w->hidden_at.value_or(std::pair<int, int>{0, 0});
  // Cleared because a stored position means the window is hidden; set_position relies on that. The
  // pair of zeros above is used for no move, as place is false without a stored position.
  w->hidden_at.reset();
  if (place) gtk_window_move(GTK_WINDOW(w->window), x, y);
  gtk_widget_show(w->window);
  // Asked again once mapped: some window managers place a window that comes back themselves.
  if (place) gtk_window_move(GTK_WINDOW(w->window), x, y);
}

void Application::hide(const std::string& label) {
  if (auto* w = impl_->find(label)) impl_->hide_window(*w);
}

void Application::focus(const std::string& label) {
  // Presenting also raises the window and restores it if it is minimized.
  if (auto* w = impl_->find(label)) gtk_window_present(GTK_WINDOW(w->window));
}

void Application::minimize(const std::string& label) {
  if (auto* w = impl_->find(label)) gtk_window_iconify(GTK_WINDOW(w->window));
}

void Application::unminimize(const std::string& label) {
  if (auto* w = impl_->find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}

void Application::toggle_maximize(const std::string& label) {
  if (auto* w = impl_->find(label)) impl_->window_op(*w, WindowOp::toggle_maximize);
}

void Application::set_always_on_top(const std::string& label, bool on) {
  if (auto* w = impl_->find(label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
}

void Application::set_focus_on_show(const std::string& label, bool focus) {
  if (auto* w = impl_->find(label)) gtk_window_set_focus_on_map(GTK_WINDOW(w->window), focus);
}

// Sets an opaque colour in two places, the web view and the GTK window behind it, so that they
// match before and after the first picture.
void Application::set_background(const std::string& label, Colour colour) {
  auto* w = impl_->find(label);
  if (!w) return;
  // GDK takes channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
  const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w->view), &rgba);
  // Until the web process hands over its first picture the view draws nothing, and the window
  // shows its theme's background there: that is painted too.
  char css[64];
  // Red 255, green 128 and blue 0 give #ff8000. The two-digit padding matters, as a channel of 0
  // must be written 00.
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", colour.r, colour.g, colour.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // The style context keeps its own reference once the provider is added; this one is released
  // whether or not the text loaded.
  g_object_unref(provider);
}

void Application::set_skip_taskbar(const std::string& label, bool skip) {
  if (auto* w = impl_->find(label)) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), skip);
  }
}

void Application::set_size(const std::string& label, int width, int height) {
  if (auto* w = impl_->find(label)) {
    GtkWindow* window = GTK_WINDOW(w->window);
    // A fixed window follows its size request, so the resize below would not change it alone. A
    // resizable one gets no request here, as that would become its minimum size.
    if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(w->window, width, height);
    gtk_window_resize(window, width, height);
  }
}

void Application::set_position(const std::string& label, int x, int y) {
  auto* w = impl_->find(label);
  if (!w) return;
  if (w->hidden_at) w->hidden_at = std::make_pair(x, y);  // a hidden window comes back here
  gtk_window_move(GTK_WINDOW(w->window), x, y);
}

void Application::navigate(const std::string& label, const std::string& route) {
  // Starts a new load, so the page counts as unready until on_load_changed sees it finish.
  if (auto* w = impl_->find(label)) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), page_address(route).c_str());
}

bool Application::is_visible(const std::string& label) const {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

bool Application::is_minimized(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return false;
  // There is no GdkWindow until the widget is realized; a window not yet shown therefore counts as
  // not minimized.
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

bool Application::is_active(const std::string& label) const {
  auto* w = impl_->find(label);
  return w && gtk_window_is_active(GTK_WINDOW(w->window));
}

// The position is in the form gtk_window_move takes and the size leaves out the window manager's
// decorations, so both can be given back to set_position and set_size.
std::optional<Rect> Application::frame(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  Rect r;
  gtk_window_get_position(GTK_WINDOW(w->window), &r.x, &r.y);
  gtk_window_get_size(GTK_WINDOW(w->window), &r.width, &r.height);
  return r;
}

void Application::evaluate_script(const std::string& label, const std::string& script) {
  if (auto* w = impl_->find(label)) impl_->deliver_script(*w, script);
}

void Application::set_always_confirm_answer_context(bool on) { impl_->always_confirm_context = on; }

void Application::set_window_event_handler(std::function<void(const WindowEvent&)> handler) {
  impl_->window_events = std::move(handler);
}

void Application::set_exit_handler(std::function<void()> handler) { impl_->exit_handler = std::move(handler); }

// Blocks in the main loop until exit ends it, then returns the code given there.
int Application::run() {
  gtk_main();
  return impl_->exit_code;
}

// Ends the program's main loop once. The first call sets the code, and later ones are ignored.
void Application::exit(int code) {
  if (impl_->exiting) return;
  // Set before the handler runs, so an exit asked for inside it returns at once.
  impl_->exiting = true;
  impl_->exit_code = code;
  // Closed before the handler is called, so that work it stops cannot post more window operations.
  close_main_queue();
  if (impl_->exit_handler) impl_->exit_handler();
  // The windows are only hidden, so they leave the screen at once; the destructor destroys them
  // after run has returned.
  for (auto& [label, w] : impl_->windows) gtk_widget_hide(w->window);
  gtk_main_quit();
}

}  // namespace velloran::framework
