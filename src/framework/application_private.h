// What the desktop application's files share: a window, the application's state, and the
// handlers each file gives the windows' signals. Private to the framework.
#pragma once

#ifndef VELLORAN_FRAMEWORK_INTERNAL
#error "framework/application_private.h is private to the framework; use framework/application.h"
#endif

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/application.h"
#include "framework/tooltip_hold.h"

namespace velloran::framework {

// The one application of the process (Application::current), or nullptr.
extern Application* the_application;

struct PressRecord {
  guint button = 0;
  gint x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool page_ready = false;
  std::deque<std::string> pending_scripts;  // events waiting for the page to load
  PressRecord last_press;
  TooltipHold tooltip;
  bool dragging_files = false;
  // Where the window stood when it was hidden: a window manager places a window that is mapped
  // again as it likes unless the position is asked for once more.
  std::optional<std::pair<int, int>> hidden_at;
};

struct Application::Impl {
  CommandDispatcher& dispatcher;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::function<void(const WindowEvent&)> window_events;
  std::function<void()> exit_handler;
  // The web view's own script context for the page's messages, and when it was last used by a
  // message or an answer (see send_answer).
  JSCContext* message_context = nullptr;
  std::chrono::steady_clock::time_point message_context_used;
  bool always_confirm_context = false;
  int exit_code = 0;
  bool exiting = false;

  explicit Impl(CommandDispatcher& d) : dispatcher(d) {}

  Window* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void deliver_script(Window& w, std::string script) {
    if (!w.page_ready) {
      w.pending_scripts.push_back(std::move(script));
      return;
    }
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w.view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void window_event(const std::string& label, WindowEventKind kind) {
    if (window_events) {
      window_events(WindowEvent{label, kind});
    } else if (kind == WindowEventKind::close_requested) {
      if (auto* w = find(label)) hide_window(*w);
    }
  }

  void hide_window(Window& w) {
    if (gtk_widget_get_visible(w.window)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      w.hidden_at = std::make_pair(x, y);
    }
    gtk_widget_hide(w.window);
  }

  void on_page_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void note_message_context(JSCContext* context);
  void send_answer(Window& w, WebKitScriptMessageReply* reply, Answer a);
  void on_fetched_command(WebKitURISchemeRequest* request, std::string command);
  // The page's scheme: a fetched command goes to the application's dispatcher, any other address
  // is one of the page's packed files.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
  void window_op(Window& w, WindowOp op);
};

// The page's scheme and its web context (page_scheme.cpp).
WebKitWebContext* page_context();
void register_page_scheme(WebKitURISchemeRequestCallback serve);
std::string page_address(const std::string& route);

// Answers to the page (page_messages.cpp).
// A successful answer as the JSON text the page parses.
std::string answer_text(Answer& a);
// A long answer leaves megabytes of freed text in the allocator's arenas, which glibc keeps for
// later; they go back to the system once the answer and its copies are gone.
void trim_after(std::size_t answer_bytes);

// What a page may open and load, and its script dialogs (navigation_policy.cpp).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);

// Presses, keys and tooltips (pointer_input.cpp).
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data);
gboolean on_pointer_motion(GtkWidget*, GdkEventMotion* event, gpointer data);
gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data);

// Files dragged over a window and dropped on it (file_drops.cpp).
gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                           gpointer data);

// The process's own set-up (process_setup.cpp).
// GLib's, GTK's and WebKit's own messages go into our log.
GLogWriterOutput log_glib(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer);
// Every window, and the tray, show the program's icon.
void set_default_window_icon();
// Opens the display with no GL driver loaded into this process (see README.md, "OpenGL stays out
// of this process"). Throws std::runtime_error when there is no display.
void keep_gl_out_of_this_process();

}  // namespace velloran::framework
