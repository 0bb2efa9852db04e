/*
 * Sends desktop messages through libnotify and event sounds through libcanberra. Each function
 * sets up its library on first use and holds its own mutex from there through the call, so threads
 * take turns. Failures end in a log line or a quiet return, not an exception or a dialog.
 */
#include "framework/notifications.h"

#include <canberra.h>
#include <libnotify/notify.h>

#include <mutex>

#include "framework/app_identity.h"
#include "framework/desktop_text.h"
#include "log/log.h"
#include "framework/framework_log.h"

namespace velloran::framework {
namespace {

using framework_log::logger;

std::mutex notify_mutex;

}  // namespace

bool show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init(std::string(kProductName).c_str())) {
    logger()->warn("notifications unavailable");
    return false;
  }
  // Titles and bodies carry outside text (a page's title, a file name).
  NotifyNotification* n = notify_notification_new(without_bidi_controls(title).c_str(),
                                                  escape_markup(without_bidi_controls(body)).c_str(), nullptr);
  notify_notification_set_app_name(n, std::string(kProductName).c_str());
  notify_notification_set_hint_string(n, "desktop-entry", "velloran");
  GError* error = nullptr;
  const bool ok = notify_notification_show(n, &error);
  if (!ok) {
    logger()->warn("notification not shown: {}", error ? error->message : "unknown error");
    // The error is filled in by the library but owned here, so it is freed after its message is
    // logged.
    if (error) g_error_free(error);
  }
  g_object_unref(n);
  return ok;
}

void play_alias_sound(std::string_view alias) {
  const auto event = sound_event_for_alias(alias);
  if (event.empty()) return;
  static std::mutex mutex;
  static ca_context* context = nullptr;
  std::lock_guard lock(mutex);
  // The context is made once and kept for later sounds. A failed attempt resets the pointer to
  // null, so the next call tries again.
  if (!context && ca_context_create(&context) != CA_SUCCESS) {
    context = nullptr;
    return;
  }
  const std::string id(event);
  const int rc = ca_context_play(context, 0, CA_PROP_EVENT_ID, id.c_str(), CA_PROP_APPLICATION_NAME,
                                 std::string(kProductName).c_str(), nullptr);
  if (rc != CA_SUCCESS) logger()->debug("sound {} not played: {}", id, ca_strerror(rc));
}

}  // namespace velloran::framework
