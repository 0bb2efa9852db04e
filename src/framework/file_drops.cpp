// Files dragged over a window and dropped on it, told to its page as "window:file-drag".
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "framework/application_private.h"

namespace velloran::framework {
namespace {

void emit_file_drag(Window& w, const char* type, const std::vector<std::string>* paths = nullptr) {
  nlohmann::json payload{{"type", type}};
  // Only a drop passes paths; the enter and leave payloads have no "paths" key at all.
  if (paths) payload["paths"] = *paths;
  Application::emit_to(w.label, "window:file-drag", std::move(payload));
}

}  // namespace

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GTK repeats the motion signal as the pointer moves; the flag turns the whole run into one
  // "enter".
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
  // The dragged data may hold no URI list, and then there is nothing to read or free.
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

}  // namespace velloran::framework
