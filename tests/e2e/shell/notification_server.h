// A notification server of our own on the session bus that records what it is asked to show.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::test {

// Claims the desktop notification name on the session bus and answers its calls from inside the
// test process. The constructor connects, exports the object and requests the name; each Notify
// call then appends a summary and body pair to a list that seen() copies out. GDBus delivers the
// calls through the main context that was the thread's default at construction, so that context
// must be iterated for anything to be answered.
inline constexpr const char* kNotificationsXml = R"xml(<node><interface name="org.freedesktop.Notifications">
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/></method>
 <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)xml";

// Records the notifications it is asked to show.
class NotificationServer {
 public:
  NotificationServer() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<NotificationServer*>(data);
          const std::string_view m(method);
          GVariant* answer = nullptr;
          // "@as" takes the ready-made empty array as it is, so the caller is told of no optional
          // capabilities.
          if (m == "GetCapabilities") answer = g_variant_new("(@as)", g_variant_new_strv(nullptr, 0));
          else if (m == "GetServerInformation") answer = g_variant_new("(ssss)", "fake", "us", "1", "1.2");
          else if (m == "Notify") {
            const gchar *summary = nullptr, *body = nullptr;
            // Arguments count from 0, so 3 is the summary and 4 the body. "&s" borrows the text
            // from params; emplace_back makes the copies that outlive the call.
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            std::lock_guard lock(self->mutex);
            self->shown.emplace_back(summary, body);
            answer = g_variant_new("(u)", 1u);
          }
          // For CloseNotification the answer is still null, which GDBus sends as an empty reply.
          g_dbus_method_invocation_return_value(invocation, answer);
        },
        nullptr, nullptr, {}};
    // Exported before the name is requested, so that a client which sees the name owned finds the
    // object there. The handler gets a raw this pointer.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  // Closing this private connection makes the bus release the name, so a later test can claim it.
  ~NotificationServer() {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // Returns a copy made under the lock, so callers can keep it while more calls arrive.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  GDBusConnection* bus = nullptr;
};

}  // namespace velloran::test
