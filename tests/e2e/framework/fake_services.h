// Stand-ins for desktop services on the session bus: a tray host and a notification server of our
// own, each one object on its own bus connection, answering from the loop of the thread that made
// it.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::test {

// One object under a well-known name. The handler runs with `mutex` held; readers of what it
// records take the same lock.
class FakeService {
 public:
  using Handler = std::function<GVariant*(const std::string& method, GVariant* params, const std::string& sender)>;

  FakeService(const char* name, const char* path, const char* xml, Handler handler) : handler_(std::move(handler)) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeService*>(data);
          std::lock_guard lock(self->mutex);
          g_dbus_method_invocation_return_value(invocation, self->handler_(method, params, sender ? sender : ""));
        },
        // Every property a host asks of a tray watcher is a yes.
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) -> GVariant* {
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Owned when this returns (no queueing), so the program sees the service at once.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  // Closing the connection gives up the name: the program sees the service leave.
  ~FakeService() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // A call from this service's connection; the answer needs the callee's loop to run.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
  }

  std::mutex mutex;

 private:
  Handler handler_;
  GDBusConnection* bus_ = nullptr;
};

inline constexpr const char* kNotificationsXml = R"xml(<node><interface name="org.freedesktop.Notifications">
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/></method>
 <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)xml";

// Records the notifications it is asked to show (summary, body).
class NotificationServer {
 public:
  NotificationServer()
      : service("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                [this](const std::string& method, GVariant* params, const std::string&) -> GVariant* {
                  if (method == "GetCapabilities") return g_variant_new("(@as)", g_variant_new_strv(nullptr, 0));
                  if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "us", "1", "1.2");
                  if (method == "Notify") {
                    const gchar *summary = nullptr, *body = nullptr;
                    g_variant_get_child(params, 3, "&s", &summary);
                    g_variant_get_child(params, 4, "&s", &body);
                    shown.emplace_back(summary, body);
                    return g_variant_new("(u)", static_cast<guint32>(shown.size()));
                  }
                  return nullptr;
                }) {}

  [[nodiscard]] std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(service.mutex);
    return shown;
  }

 private:
  std::vector<std::pair<std::string, std::string>> shown;
  FakeService service;
};

inline constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 </interface>
</node>)xml";

// A tray host: owns the watcher's name, records the items that register (the service each names
// and the bus name it called from) and drives their menus as a panel would.
class TrayWatcher {
 public:
  TrayWatcher()
      : service("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                [this](const std::string& method, GVariant* params, const std::string& sender) -> GVariant* {
                  if (method == "RegisterStatusNotifierItem") {
                    const gchar* name = nullptr;
                    g_variant_get(params, "(&s)", &name);
                    registered.emplace_back(name);
                    senders.emplace_back(sender);
                  }
                  return nullptr;
                }) {}

  [[nodiscard]] std::vector<std::string> registered_services() {
    std::lock_guard lock(service.mutex);
    return registered;
  }
  // The bus name of the item that registered last, or "".
  [[nodiscard]] std::string last_item() {
    std::lock_guard lock(service.mutex);
    return senders.empty() ? std::string() : senders.back();
  }

  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
    return service.call(dest, path, iface, method, args);
  }

  // Clicks the menu entry labelled `text` of the item that registered last.
  bool click(const std::string& text) {
    const auto item = last_item();
    if (item.empty()) return false;
    GVariant* layout = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    gint found = -1;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label) && text == label) found = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (found < 0) return false;
    GVariant* r = call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", found, "clicked", g_variant_new_string(""), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  std::vector<std::string> registered;
  std::vector<std::string> senders;
  FakeService service;
};

}  // namespace velloran::test
