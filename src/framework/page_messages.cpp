// The page's messages and their answers. An answer is made in the script context the latest
// message came in while that context is surely still the web view's, and otherwise after a round
// trip that shows the current one: see "Answers and the web view's script context" in README.md.
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <vector>

#include "framework/answer_way.h"
#include "framework/application_private.h"
#include "framework/main_queue.h"

namespace velloran::framework {
namespace {

constexpr std::size_t kTrimAfterBytes = 1 << 20;

}  // namespace

std::string answer_text(Answer& a) {
  return a.json_text.empty() ? a.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                             : std::move(a.json_text);
}

// A long answer leaves megabytes of freed text in the allocator's arenas, which glibc keeps for
// later; they go back to the system once the answer and its copies are gone.
void trim_after(std::size_t answer_bytes) {
  if (answer_bytes >= kTrimAfterBytes) post_to_main([] { malloc_trim(0); });
}

namespace {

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
  if (answer_way(message_context != nullptr, always_confirm_context,
                 std::chrono::steady_clock::now() - message_context_used) == AnswerWay::now) {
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

}  // namespace velloran::framework
