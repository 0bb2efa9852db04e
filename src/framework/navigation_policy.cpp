// What a page may load and open, and its script dialogs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "framework/app_identity.h"
#include "framework/application_private.h"
#include "framework/navigation.h"
#include "framework/opener.h"

namespace velloran::framework {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about a response, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest request;
  // The view must not be built from a null pointer, so a missing URI becomes empty text.
  request.uri = uri ? uri : "";
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  request.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  request.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  // A Ctrl-click on an https link goes to the system's opener, while a plain click on the same
  // link is refused.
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
  // Tells WebKit the decision was made here, so its default handler does not decide again.
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and leave-page questions need more than a yes or no, so they stay with WebKit's own
  // dialogs.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* app = Application::current();
  if (!app) return FALSE;
  // The answer comes after this handler has returned, so the reference keeps the dialog alive
  // until the callback closes it.
  webkit_script_dialog_ref(dialog);
  app->show_message(w->label, std::string(kProductName), webkit_script_dialog_get_message(dialog),
                    type == WEBKIT_SCRIPT_DIALOG_CONFIRM, [dialog, type](bool ok) {
                      // The choice must be set before the close, which lets the page's script go
                      // on with it; an alert has no choice to set.
                      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                      webkit_script_dialog_close(dialog);
                      webkit_script_dialog_unref(dialog);
                    });
  return TRUE;
}

}  // namespace velloran::framework
