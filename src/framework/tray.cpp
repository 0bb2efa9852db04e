/*
 * Exports a StatusNotifierItem object and a dbusmenu menu on the session bus and turns the host's
 * calls into the callbacks of TrayOptions. Tray::create puts the object and the menu in place
 * first, then claims a bus name and watches for the tray watcher; whenever the watcher appears the
 * icon is registered with it, and the answer sets the host flag. GLib holds raw pointers to the
 * Impl as callback data, so the Impl must keep its address and the destructor has to withdraw
 * those callbacks before it is freed. The state has no locks: it relies on the callbacks and the
 * public calls sharing the main thread.
 */
#include "framework/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "log/log.h"

namespace velloran::framework {
namespace {

auto tray_logger() { return log::get("velloran_lib::tray"); }

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr auto kDoubleClick = std::chrono::milliseconds(400);

// GDBus checks incoming calls against this description before it runs on_method or
// on_get_property, so a method or property missing here does not reach them. A property added here
// also needs its branch in on_get_property.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

bool no_host_logged = false;  // once per process, however many icons come and go

// Draws the icon anew for each request, in three sizes for the host to choose from. The result is
// a floating value that its receiver takes over.
GVariant* icon_pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {22, 32, 48}) {
    const auto pixels = tray_icon_pixels(size);
    // The array copies the pixels, so the vector may end with this round. For size 22 it holds 22
    // * 22 * 4 = 1936 bytes.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", size, size, bytes);
  }
  return g_variant_builder_end(&b);
}

}  // namespace

// Tests each pixel against a circle and then against the arrow, in coordinates scaled by the
// radius so that the shape is the same at each size. The buffer starts as zeros, so pixels outside
// the disc stay fully transparent. The bytes of a pixel are alpha, red, green, blue.
std::vector<std::uint8_t> tray_icon_pixels(int size) {
  // A blue disc with a white downward arrow.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
  // For an even size the centre falls between two pixels: size 22 gives c = 10.5 and r = 10.5, so
  // columns 10 and 11 are equally far from it and the picture is symmetric.
  const double c = (size - 1) / 2.0, r = size / 2.0 - 0.5;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = x - c, dy = y - c;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d > r) continue;
      const double ny = (y - c) / r, nx = (x - c) / r;  // -1..1
      // ny grows downwards. The shaft ends at 0.15 while the head begins at 0, and this overlap
      // leaves no gap between them.
      const bool shaft = std::abs(nx) < 0.14 && ny > -0.6 && ny < 0.15;
      // The half width shrinks as ny grows: 0.495 at the top of the head (ny = 0) and nothing at
      // ny = 0.55, which is the tip.
      const bool head = ny >= 0.0 && ny < 0.55 && std::abs(nx) < (0.55 - ny) * 0.9;
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * size + x) * 4];
      // Softens the rim over its last half pixel: with r = 10.5, a distance of 10 gives 1, 10.25
      // gives 0.75 and 10.5 gives 0.5.
      const double alpha = std::clamp(r - d + 0.5, 0.0, 1.0);
      p[0] = static_cast<std::uint8_t>(255 * alpha);
      if (shaft || head) {
        p[1] = p[2] = p[3] = 255;
      } else {
        p[1] = 0x1d;
        p[2] = 0x4e;
        p[3] = 0xd8;
      }
    }
  }
  return out;
}

struct Tray::Impl {
  TrayOptions options;
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  guint owner = 0;
  guint watch = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  std::string bus_name;
  // True only after the watcher has accepted the icon; a watcher that merely runs is not enough.
  bool host = false;
  // The Activate call that could be the first half of a double click. The zero time point stands
  // for none.
  std::chrono::steady_clock::time_point last_activate{};
  // Ends a registration call still in flight when the tray is destroyed.
  GCancellable* cancel = g_cancellable_new();

  void icon_event(TrayClick click, int x, int y) {
    if (options.on_icon) options.on_icon(TrayEvent{click, x, y});
  }

  // A repeated "present" is dropped, but a repeated "absent" is passed on. The flag starts as
  // false, so without this difference the first report of a missing host would look like no change
  // and the owner would not hear of it.
  void set_host(bool present) {
    if (host == present && present) return;
    host = present;
    if (!present && !no_host_logged) {
      no_host_logged = true;
      tray_logger()->warn("no tray host is running (org.kde.StatusNotifierWatcher); the main window stays reachable");
    }
    if (options.on_host_changed) options.on_host_changed(present);
  }

  // Asks the watcher to take the icon without blocking. No answer within 5000 ms ends in the same
  // branch as a refusal, and the host then counts as absent.
  void register_with_watcher() {
    g_dbus_connection_call(
        bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // A cancelled call still gets its callback, possibly after the Impl has been freed, so
          // this test has to come before the first use of `data`.
          if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;  // the tray is gone; `data` with it
          }
          auto* self = static_cast<Impl*>(data);
          if (reply) {
            g_variant_unref(reply);
            tray_logger()->info("tray icon registered with the tray host");
            self->set_host(true);
          } else {
            tray_logger()->warn("tray host refused the icon: {}", error ? error->message : "unknown error");
            self->set_host(false);
          }
          if (error) g_error_free(error);
        },
        this);
  }
};

namespace {

// Translates the host's calls into icon events. Scroll is answered but raises no event.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Tray::Impl*>(data);
  const std::string_view name = method;
  gint x = 0, y = 0;
  // Only these three methods carry two integers. Scroll carries an integer and a string, which the
  // "(ii)" format would not match.
  if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") g_variant_get(params, "(ii)", &x, &y);
  // The answer goes out before the handlers run, so the host does not wait for what they do. This
  // call also uses up the invocation, which must not be touched afterwards.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    const auto now = std::chrono::steady_clock::now();
    // The protocol has no double click, so two Activate calls less than 400 ms apart make one.
    // Calls at 0, 300 and 500 ms give left, then left and double_left, then left alone: the second
    // call clears the stored time, so the third starts a new pair.
    const bool second = now - self->last_activate < kDoubleClick;
    self->last_activate = second ? std::chrono::steady_clock::time_point{} : now;
    self->icon_event(TrayClick::left, x, y);
    if (second) self->icon_event(TrayClick::double_left, x, y);
  } else if (name == "SecondaryActivate") {
    self->icon_event(TrayClick::middle, x, y);
  } else if (name == "ContextMenu") {
    self->icon_event(TrayClick::context, x, y);
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
  auto* self = static_cast<Tray::Impl*>(data);
  const std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(self->options.id.c_str());
  if (p == "Title") return g_variant_new_string(self->options.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return icon_pixmaps();
  if (p == "ToolTip") {
    // The "@" inserts a ready-made array. Its element type is named because an empty array has no
    // element to take it from.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->options.tooltip.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click is ours, not the menu's
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// There is no setter because the description declares the properties read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

}  // namespace

// Returns null only when the bus or the export of the object fails. The outcome of the
// registration arrives later through set_host, so a returned Tray does not yet mean that the icon
// is visible.
std::unique_ptr<Tray> Tray::create(TrayOptions options, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  GError* gerror = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  if (!impl->bus) {
    error = gerror ? gerror->message : "no session bus";
    if (gerror) g_error_free(gerror);
    return nullptr;
  }
  static std::atomic<int> counter{0};
  // The process number and the counter keep names apart between processes and between icons of one
  // process: the second icon of process 4321 ends in "-4321-2".
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  impl->registration = g_dbus_connection_register_object(impl->bus, kItemPath, node->interfaces[0], &kVTable,
                                                         impl.get(), nullptr, &gerror);
  // The registration keeps its own reference to the interface description, so the parsed node can
  // go.
  g_dbus_node_info_unref(node);
  if (!impl->registration) {
    error = gerror ? gerror->message : "cannot export the tray icon";
    if (gerror) g_error_free(gerror);
    return nullptr;
  }

  // The menu: each item activates by its identifier.
  impl->menu_server = dbusmenu_server_new(kMenuPath);
  impl->menu_root = dbusmenu_menuitem_new();
  for (const auto& item : impl->options.menu) {
    DbusmenuMenuitem* child = dbusmenu_menuitem_new();
    if (item.id.empty()) {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      // The menu item owns a copy of the identifier and frees it with itself; the activation
      // handler reads it back from there.
      g_object_set_data_full(G_OBJECT(child), "velloran-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velloran-id"));
                         if (id && self->options.on_menu) self->options.on_menu(id);
                       }),
                       impl.get());
    }
    dbusmenu_menuitem_child_append(impl->menu_root, child);
    // The root holds its own reference after the append, so the one from creation is given up
    // here.
    g_object_unref(child);
  }
  dbusmenu_server_set_root(impl->menu_server, impl->menu_root);

  // The name is claimed after the object and the menu are exported, so a host that looks it up
  // finds both.
  impl->owner = g_bus_own_name_on_connection(impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                             nullptr, nullptr, nullptr);
  // GLib calls one of the two handlers soon after this, whether or not the watcher is already
  // running, and that brings the first host report. A watcher that restarts triggers the first
  // handler again, which registers the icon anew.
  impl->watch = g_bus_watch_name_on_connection(
      impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->set_host(false); }, impl.get(),
      nullptr);
  // Moving the pointer leaves the Impl where it is, so the addresses handed to GLib above stay
  // valid.
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cancelling comes first so that a pending registration cannot use the Impl. The watch, the name
// and the object follow while the connection is still referenced, and the bus reference goes last
// because those steps need it.
Tray::~Tray() {
  g_cancellable_cancel(impl_->cancel);
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  if (impl_->owner) g_bus_unown_name(impl_->owner);
  if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
  if (impl_->menu_root) g_object_unref(impl_->menu_root);
  if (impl_->menu_server) g_object_unref(impl_->menu_server);
  g_object_unref(impl_->cancel);
  if (impl_->bus) g_object_unref(impl_->bus);
}

bool Tray::host_present() const { return impl_->host; }

std::string Tray::bus_name() const { return impl_->bus_name; }

// The signal carries no text: the host reads the ToolTip property again, so the new text must be
// stored before the signal is sent. An unchanged text sends nothing.
void Tray::set_tooltip(const std::string& text) {
  if (impl_->options.tooltip == text) return;
  impl_->options.tooltip = text;
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                nullptr);
}

}  // namespace velloran::framework
