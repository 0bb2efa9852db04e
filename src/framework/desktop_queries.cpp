// What the desktop tells of itself: its primary monitor and whether it prefers dark colours.
#include <gtk/gtk.h>

#include <string>

#include "framework/application_private.h"

namespace velloran::framework {

MonitorInfo Application::primary_monitor() const {
  MonitorInfo info;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return info;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may have no monitor marked as primary; the first one then stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return info;
  GdkRectangle g, a;
  gdk_monitor_get_geometry(monitor, &g);  // already in logical pixels
  // The work area is the geometry less what panels and docks reserve, so its origin need not match
  // the monitor's.
  gdk_monitor_get_workarea(monitor, &a);
  info.found = true;
  info.geometry = Rect{g.x, g.y, g.width, g.height};
  info.work_area = Rect{a.x, a.y, a.width, a.height};
  info.scale = gdk_monitor_get_scale_factor(monitor);
  return info;
}

bool Application::desktop_prefers_dark() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get writes through these pointers, so the flag has to be a gboolean, and the theme
  // name comes back as a copy to free here.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const std::string name = theme ? theme : "";
  g_free(theme);
  // The suffix test is case-sensitive: "Adwaita-dark" and "Adwaita:dark" count as dark,
  // "Adwaita-Dark" does not.
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

}  // namespace velloran::framework
