// Presses, keys and the pointer over a window's web view: the press a window move begins with,
// and the tooltips held back after a press (tooltip_hold.h).
#include <gtk/gtk.h>

#include "framework/application_private.h"

namespace velloran::framework {

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->last_press = PressRecord{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                              event->time};
  w->tooltip.hold_at(event->x_root, event->y_root);
  return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->tooltip.held()) return FALSE;
  GdkDisplay* display = gtk_widget_get_display(w->view);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  gint x = 0, y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  w->tooltip.hold_at(static_cast<double>(x), static_cast<double>(y));
  return FALSE;
}

gboolean on_pointer_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->tooltip.pointer_at(event->x_root, event->y_root);
  return FALSE;
}

gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  if (!static_cast<Window*>(data)->tooltip.held()) return FALSE;  // the web view answers
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

}  // namespace velloran::framework
