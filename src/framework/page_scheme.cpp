// The page's scheme: the packed page's files, and the commands a page fetches.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <initializer_list>
#include <string_view>
#include <utility>

#include "framework/app_identity.h"
#include "framework/application_private.h"
#include "framework/assets.h"
#include "framework/main_queue.h"

namespace velloran::framework {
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

}  // namespace velloran::framework
