#include "framework/application.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app_identity.h"
#include "framework/assets.h"
#include "framework/main_queue.h"
#include "framework/navigation.h"
#include "framework/opener.h"
#include "framework/tray.h"
#include "log/log.h"

namespace velloran::framework {
namespace {

Application* the_application = nullptr;

// GLib's, GTK's and WebKit's own messages go into our log.
GLogWriterOutput log_glib(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary fields
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  auto lvl = spdlog::level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) lvl = spdlog::level::err;
  else if (level & G_LOG_LEVEL_WARNING) lvl = spdlog::level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) lvl = spdlog::level::info;
  log::get("glib::" + domain)->log(lvl, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

struct PressRecord {
  guint button = 0;
  gint x_root = 0, y_root = 0;
  guint32 time = 0;
};

}  // namespace

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool page_ready = false;
  std::deque<std::string> pending_scripts;  // events waiting for the page to load
  PressRecord last_press;
  // A press of a button or a key may open something under the pointer or change what is there
  // (a dialog, a menu, Stop becoming Resume), but the web view learns what the pointer is over
  // only when it moves: until it does, the tooltip of what was there is not shown again.
  std::optional<std::pair<double, double>> tooltip_held_at;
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

namespace {

// Ends a request of the page's scheme with `stream` (taken) as its body.
void finish_scheme_request(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, guint status,
                           std::string_view type, std::initializer_list<std::pair<const char*, std::string>> extra) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  if (status != 200) webkit_uri_scheme_response_set_status(response, status, nullptr);
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Once headers are given, the web view takes the type from them, so it goes there too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Answers with one of the page's packed files, or not found.
void serve_page_file(WebKitURISchemeRequest* request, const char* uri) {
  const auto path = asset_path_for_uri(uri ? uri : "");
  const PackedAsset* asset = path ? find_asset(*path) : nullptr;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  finish_scheme_request(request, stream, static_cast<gint64>(asset->bytes.size()), 200, mime_type_for(asset->path),
                        {{"Content-Security-Policy", std::string(kContentSecurityPolicy)}});
}

// Seconds between the web process's looks at its own memory (it reads its whole memory map
// each time, some tens of milliseconds): WebKit's default of 30 s is most of what the page costs
// while the program sits in the tray.
constexpr double kMemoryCheckSeconds = 120;

// The one web context of every window, made once.
WebKitWebContext* page_context() {
  static WebKitWebContext* const context = [] {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    return made;
  }();
  return context;
}

void register_page_scheme(WebKitURISchemeRequestCallback serve) {
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = page_context();
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  // The page and its few files come from memory: no web cache is worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string page_address(const std::string& route) {
  std::string uri = std::string(kPageOrigin) + "/index.html";
  if (!route.empty()) uri += "#" + route;
  return uri;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest request;
  request.uri = uri ? uri : "";
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  request.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  request.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  switch (decide_navigation(request)) {
    case NavigationDecision::load:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::open_externally:
      webkit_policy_decision_ignore(decision);
      (void)open_with_default(std::string(request.uri));
      break;
    case NavigationDecision::refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* app = Application::current();
  if (!app) return FALSE;
  webkit_script_dialog_ref(dialog);
  app->show_message(w->label, std::string(kProductName), webkit_script_dialog_get_message(dialog),
                    type == WEBKIT_SCRIPT_DIALOG_CONFIRM, [dialog, type](bool ok) {
                      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                      webkit_script_dialog_close(dialog);
                      webkit_script_dialog_unref(dialog);
                    });
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    w->page_ready = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->page_ready = true;
    while (!w->pending_scripts.empty()) {
      const auto script = std::move(w->pending_scripts.front());
      w->pending_scripts.pop_front();
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w->view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->last_press = PressRecord{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                              event->time};
  w->tooltip_held_at = std::make_pair(event->x_root, event->y_root);
  return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->tooltip_held_at) return FALSE;
  GdkDisplay* display = gtk_widget_get_display(w->view);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  gint x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  w->tooltip_held_at = std::make_pair(static_cast<double>(x), static_cast<double>(y));
  return FALSE;
}

gboolean on_pointer_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A moved pointer (not the jitter of a click) makes the web view look again at what is under it.
  if (w->tooltip_held_at && (std::abs(event->x_root - w->tooltip_held_at->first) > 2 ||
                             std::abs(event->y_root - w->tooltip_held_at->second) > 2)) {
    w->tooltip_held_at.reset();
  }
  return FALSE;
}

gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  if (!static_cast<Window*>(data)->tooltip_held_at) return FALSE;  // the web view answers
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

void emit_file_drag(Window& w, const char* type, const std::vector<std::string>* paths = nullptr) {
  nlohmann::json payload{{"type", type}};
  if (paths) payload["paths"] = *paths;
  Application::emit_to(w.label, "window:file-drag", std::move(payload));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->dragging_files) {
    w->dragging_files = true;
    emit_file_drag(*w, "enter");
  }
  return FALSE;  // the web view goes on with its own handling
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->dragging_files) {
    w->dragging_files = false;
    emit_file_drag(*w, "leave");
  }
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  w->dragging_files = false;
  if (!paths.empty()) emit_file_drag(*w, "drop", &paths);
}

}  // namespace

// ----- the page bridge -----

namespace {
constexpr std::size_t kTrimAfterBytes = 1 << 20;

// A successful answer as the JSON text the page parses.
std::string answer_text(Answer& a) {
  return a.json_text.empty() ? a.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                             : std::move(a.json_text);
}

// A long answer leaves megabytes of freed text in the allocator's arenas, which glibc keeps for
// later; they go back to the system once the answer and its copies are gone.
void trim_after(std::size_t answer_bytes) {
  if (answer_bytes >= kTrimAfterBytes) post_to_main([] { malloc_trim(0); });
}

// Ends a fetch of a command's address: the answer as a JSON document, or the command's sentence
// as text with a failing status.
void finish_fetch(WebKitURISchemeRequest* request, Answer a) {
  const bool ok = a.ok;
  auto* body = new std::string(ok ? answer_text(a) : std::move(a.error));
  const auto size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size,
      +[](gpointer p) {
        auto* text = static_cast<std::string*>(p);
        const auto freed = text->size();
        delete text;
        trim_after(freed);
      },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish_scheme_request(request, stream, static_cast<gint64>(size), ok ? 200 : 500,
                        ok ? "application/json" : "text/plain; charset=utf-8", {{"Cache-Control", "no-store"}});
}
}  // namespace

void Application::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (auto command = fetched_command(uri ? uri : ""); command && the_application) {
    the_application->impl_->on_fetched_command(request, std::move(*command));
    return;
  }
  serve_page_file(request, uri);
}

void Application::Impl::on_fetched_command(WebKitURISchemeRequest* request, std::string command) {
  std::string label;
  const auto* view = GTK_WIDGET(webkit_uri_scheme_request_get_web_view(request));
  for (const auto& [l, w] : windows) {
    if (w->view == view) label = l;
  }
  g_object_ref(request);
  Responder responder([request](Answer a) {
    // Answered on the main thread whichever thread answers; nothing reaches a page once the
    // program is ending.
    (void)post_to_main([request, a = std::move(a)]() mutable {
      finish_fetch(request, std::move(a));
      g_object_unref(request);
    });
  });
  if (label.empty()) {
    responder.reject("The request did not come from one of the program's windows");
    return;
  }
  dispatcher.dispatch(Invocation{std::move(command), nlohmann::json::object(), std::move(label)}, std::move(responder));
}

// How the page's messages are answered. The web view reads every message into one script
// context of its own and writes every answer from that same context, whatever context the answer
// value was made in; it drops that context once it has gone unused for 10 s and makes a new one
// at the next use. A string made in any other context (another engine instance, with a string
// table of its own) is entered into the web view's table while it still belongs to the other
// one, which later frees it without taking it out: the web view's table keeps a freed string,
// and the next equal answer or the table's teardown frees it a second time. So an answer is made
// in the context the latest message came in, while that context is surely still the web view's,
// and otherwise after a round trip that shows the current one.
namespace {
constexpr auto kMessageContextFresh = std::chrono::seconds(8);  // the web view keeps it 10 s

void return_string(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* v = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  trim_after(text.size());
}
}  // namespace

void Application::Impl::note_message_context(JSCContext* context) {
  if (!context) return;
  if (context != message_context) {
    g_object_ref(context);
    if (message_context) g_object_unref(message_context);
    message_context = context;
  }
  message_context_used = std::chrono::steady_clock::now();
}

void Application::Impl::send_answer(Window& w, WebKitScriptMessageReply* reply, Answer a) {
  if (!a.ok) {
    webkit_script_message_reply_return_error_message(reply, a.error.c_str());
    webkit_script_message_reply_unref(reply);
    return;
  }
  // The page gets JSON text and parses it itself: a string crosses to the web process as one
  // copy, where a JS value built here would be walked, serialised and rebuilt there (seconds for
  // a list of ten thousand downloads).
  auto text = answer_text(a);
  if (message_context && !always_confirm_context &&
      std::chrono::steady_clock::now() - message_context_used < kMessageContextFresh) {
    return_string(reply, message_context, text);
    message_context_used = std::chrono::steady_clock::now();
    webkit_script_message_reply_unref(reply);
    return;
  }
  // Quiet for a while: the web view may have a new context by now. A trivial script's result
  // comes back in whichever it uses, and the answer is made there at once.
  struct Pending {
    WebKitScriptMessageReply* reply;
    std::string text;
  };
  auto* pending = new Pending{reply, std::move(text)};
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(w.view), "0", -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* probe = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (probe) {
          JSCContext* context = jsc_value_get_context(probe);
          if (the_application) the_application->impl_->note_message_context(context);
          return_string(p->reply, context, p->text);
          g_object_unref(probe);
        } else {
          // The page went away or is loading again: nothing is waiting for this answer.
          webkit_script_message_reply_return_error_message(p->reply, kNoAnswerMessage);
          g_error_free(error);
        }
        webkit_script_message_reply_unref(p->reply);
      },
      pending);
}

void Application::Impl::on_page_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  note_message_context(jsc_value_get_context(value));
  nlohmann::json message;
  if (char* text = jsc_value_to_json(value, 0)) {
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  auto parsed = parse_page_message(message);
  // The reply is answered on the main thread whichever thread answers the responder.
  webkit_script_message_reply_ref(reply);
  auto answer_page = [reply, label = w.label](Answer a) {
    auto send = [reply, label, a = std::move(a)]() mutable {
      auto* app = Application::current();
      Window* window = app ? app->impl_->find(label) : nullptr;
      if (!window) {
        webkit_script_message_reply_return_error_message(reply, kNoAnswerMessage);
        webkit_script_message_reply_unref(reply);
        return;
      }
      app->impl_->send_answer(*window, reply, std::move(a));
    };
    if (!post_to_main(send)) {
      // The program is ending: nothing can reach the page any more.
    }
  };
  Responder responder(std::move(answer_page));

  switch (parsed.kind) {
    case PageMessage::Kind::invalid:
      responder.reject(parsed.error);
      return;
    case PageMessage::Kind::invoke:
      dispatcher.dispatch(Invocation{std::move(parsed.command), std::move(parsed.args), w.label}, std::move(responder));
      return;
    case PageMessage::Kind::window_op:
      window_op(w, parsed.op);
      responder.resolve(nullptr);
      return;
    case PageMessage::Kind::file_dialog: {
      auto shared = std::make_shared<Responder>(std::move(responder));
      the_application->show_file_dialog(w.label, parsed.dialog,
                                         [shared, options = parsed.dialog](std::vector<std::string> paths) {
                                           shared->resolve(dialog_answer(options, paths));
                                         });
      return;
    }
  }
}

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
    case WindowOp::close:
      window_event(w.label, WindowEventKind::close_requested);
      break;
    case WindowOp::start_dragging:
      // Moving needs the press that began it; the page asks right after its own mousedown.
      if (w.last_press.button != 0) {
        gtk_window_begin_move_drag(window, static_cast<gint>(w.last_press.button), w.last_press.x_root,
                                   w.last_press.y_root, w.last_press.time);
      }
      break;
  }
}

// ----- Application -----

namespace {

// Every window, and the tray, show the program's icon.
void set_default_window_icon() {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 128}) {
    const auto argb = tray_icon_pixels(size);  // big-endian ARGB
    auto* rgba = static_cast<guchar*>(g_malloc(argb.size()));
    for (std::size_t i = 0; i < argb.size(); i += 4) {
      rgba[i] = argb[i + 1];
      rgba[i + 1] = argb[i + 2];
      rgba[i + 2] = argb[i + 3];
      rgba[i + 3] = argb[i];
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                                 [](guchar* data, gpointer) { g_free(data); }, nullptr);
    icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// The windows only show what the web process painted (in shared memory: painting is in software,
// see the view settings), so this process needs no OpenGL. Left alone, GTK probes GLX and WebKit
// opens an EGL display here, each loading the system's GL driver (with a software driver, LLVM:
// tens of megabytes and a tenth of a second at start). The driver is kept out of this process
// only; the web process, which needs EGL, and every program started from here (file openers,
// yt-dlp, ffmpeg) get the environment as it was.
void keep_gl_out_of_this_process() {
  std::vector<const char*> set_here;
  auto set = [&set_here](const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;  // the user's own choice stands
    set_here.push_back(name);
    ::setenv(name, value, 1);
  };
  set("GDK_GL", "disable");
  set("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/velloran-no-egl.json");
  // The EGL dispatch library reads its list of drivers once, at the first call that needs it.
  if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    using QueryString = const char* (*)(void*, int);
    if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) {
      constexpr int kEglExtensions = 0x3055;
      (void)query(nullptr, kEglExtensions);
    }
    ::dlclose(egl);
  }
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  for (const char* name : set_here) ::unsetenv(name);
}

}  // namespace

Application::Application(CommandDispatcher& dispatcher) : impl_(std::make_unique<Impl>(dispatcher)) {
  keep_gl_out_of_this_process();
  // GLib accepts a log writer only once per process.
  static const bool writer_set = (g_log_set_writer_func(log_glib, nullptr, nullptr), true);
  (void)writer_set;
  register_page_scheme(Impl::on_scheme_request);
  set_default_window_icon();
  reopen_main_queue();
  the_application = this;
}

Application::~Application() {
  close_main_queue();
  for (auto& [label, w] : impl_->windows) {
    if (w->window) gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
  if (impl_->message_context) g_object_unref(impl_->message_context);
  if (the_application == this) the_application = nullptr;
}

Application* Application::current() { return the_application; }

bool Application::run_window_op(std::function<void(Application&)> op) {
  return post_to_main([op = std::move(op)] {
    if (auto* app = Application::current()) op(*app);
  });
}

void Application::emit_to(std::string label, std::string name, nlohmann::json payload) {
  (void)run_window_op([label = std::move(label), name = std::move(name), payload = std::move(payload)](Application& a) {
    if (auto* w = a.impl_->find(label)) a.impl_->deliver_script(*w, emit_script(name, payload));
  });
}

void Application::emit_all(std::string name, nlohmann::json payload) {
  (void)run_window_op([name = std::move(name), payload = std::move(payload)](Application& a) {
    const auto script = emit_script(name, payload);
    for (auto& [label, w] : a.impl_->windows) a.impl_->deliver_script(*w, script);
  });
}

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
  if (!at.resizable) gtk_widget_set_size_request(w->window, at.width, at.height);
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
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  if (at.centered) {
    const auto monitor = primary_monitor();
    const auto [x, y] = centre_in(monitor.work_area, at.width, at.height);
    gtk_window_move(window, x, y);
  } else if (at.position) {
    gtk_window_move(window, at.position->first, at.position->second);
  }

  w->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "velloran", nullptr);
  if (at.transparent && !see_through) {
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
  w->view = GTK_WIDGET(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "settings",
                                              settings, "related-view", related, nullptr)
                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "settings",
                                              settings, "web-context", page_context(), nullptr));
  g_object_unref(settings);
  if (see_through) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w->view), &clear);
  }
  Window* raw = w.get();
  g_signal_connect(w->content, "script-message-with-reply-received::velloran",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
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
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), page_address(at.route).c_str());
  if (at.visible) {
    gtk_widget_show(w->window);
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

void Application::show(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return;
  // Where a hidden window was when it went away (none when it is on screen).
  const bool place = !gtk_widget_get_visible(w->window) && w->hidden_at.has_value();
  const auto [x, y] = w->hidden_at.value_or(std::pair<int, int>{0, 0});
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

void Application::set_background(const std::string& label, Colour colour) {
  auto* w = impl_->find(label);
  if (!w) return;
  const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w->view), &rgba);
  // Until the web process hands over its first picture the view draws nothing, and the window
  // shows its theme's background there: that is painted too.
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", colour.r, colour.g, colour.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

bool Application::desktop_prefers_dark() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const std::string name = theme ? theme : "";
  g_free(theme);
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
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
  if (auto* w = impl_->find(label)) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view), page_address(route).c_str());
}

bool Application::is_visible(const std::string& label) const {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

bool Application::is_minimized(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return false;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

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

MonitorInfo Application::primary_monitor() const {
  MonitorInfo info;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return info;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return info;
  GdkRectangle g, a;
  gdk_monitor_get_geometry(monitor, &g);  // already in logical pixels
  gdk_monitor_get_workarea(monitor, &a);
  info.found = true;
  info.geometry = Rect{g.x, g.y, g.width, g.height};
  info.work_area = Rect{a.x, a.y, a.width, a.height};
  info.scale = gdk_monitor_get_scale_factor(monitor);
  return info;
}

void Application::show_file_dialog(const std::string& parent_label, const FileDialogOptions& options,
                                   std::function<void(std::vector<std::string>)> done) {
  GtkWindow* parent = nullptr;
  if (auto* w = impl_->find(parent_label)) parent = GTK_WINDOW(w->window);
  const auto action = options.kind == FileDialogOptions::Kind::save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                      : options.kind == FileDialogOptions::Kind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = !options.title.empty()                            ? options.title
                            : options.kind == FileDialogOptions::Kind::save   ? "Save"
                            : options.kind == FileDialogOptions::Kind::folder ? "Select folder"
                                                                              : "Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (options.kind == FileDialogOptions::Kind::save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.default_path.empty()) {
    std::error_code ec;
    const std::filesystem::path p(options.default_path);
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (options.kind == FileDialogOptions::Kind::save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Case-insensitive: "*.[tT][oO]..." so that FILE.TORRENT matches too.
      std::string pattern = "*.";
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto holder = std::make_unique<std::function<void(std::vector<std::string>)>>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* callback = static_cast<std::function<void(std::vector<std::string>)>*>(data);
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* i = files; i; i = i->next) {
            paths.emplace_back(static_cast<char*>(i->data));
            g_free(i->data);
          }
          g_slist_free(files);
        }
        (*callback)(std::move(paths));
        g_object_unref(d);
      }),
      holder.release(),
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(std::vector<std::string>)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Application::show_message(const std::string& parent_label, const std::string& title, const std::string& text,
                               bool with_cancel, std::function<void(bool)> done) {
  GtkWindow* parent = nullptr;
  if (auto* w = impl_->find(parent_label)) parent = GTK_WINDOW(w->window);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             with_cancel ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  auto holder = std::make_unique<std::function<void(bool)>>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      holder.release(), +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

void Application::set_exit_handler(std::function<void()> handler) { impl_->exit_handler = std::move(handler); }

int Application::run() {
  gtk_main();
  return impl_->exit_code;
}

void Application::exit(int code) {
  if (impl_->exiting) return;
  impl_->exiting = true;
  impl_->exit_code = code;
  close_main_queue();
  if (impl_->exit_handler) impl_->exit_handler();
  for (auto& [label, w] : impl_->windows) gtk_widget_hide(w->window);
  gtk_main_quit();
}

}  // namespace velloran::framework
