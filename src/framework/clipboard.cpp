/*
 * Wraps GTK's callback-based clipboard calls in std::function. GTK's C callbacks carry only one
 * pointer, so each callable moves to the heap and travels as that pointer; a read frees it after
 * its single answer, a watch when its signal connection goes.
 */
#include "framework/clipboard.h"

#include <gtk/gtk.h>

#include <memory>

namespace velloran::framework {

void read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  using Callback = std::function<void(std::optional<std::string>)>;
  auto holder = std::make_unique<Callback>(std::move(done));
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // Takes back the ownership released below, so the callable is freed when this answer ends,
        // even if it throws.
        std::unique_ptr<Callback> callback(static_cast<Callback*>(data));
        (*callback)(text ? std::optional<std::string>(text) : std::nullopt);
      },
      holder.release());
}

bool watch_clipboard_owner(std::function<void()> changed) {
  GdkDisplay* display = gdk_display_get_default();
  // Checked before the allocation, so a false return leaves nothing connected or held.
  if (!display || !gdk_display_supports_selection_notification(display)) return false;
  auto* holder = new std::function<void()>(std::move(changed));
  g_signal_connect_data(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
      G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      holder, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
  return true;
}

void write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The length is passed in bytes, so GTK need not look for the terminator.
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Hand the text to a clipboard manager, if one runs, so it survives the program.
  gtk_clipboard_store(clipboard);
}

}  // namespace velloran::framework
