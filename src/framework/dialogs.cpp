// Native dialogs: the file and folder pickers, and message boxes.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "framework/application_private.h"

namespace velloran::framework {

void Application::show_file_dialog(const std::string& parent_label, const FileDialogOptions& options,
                                   std::function<void(std::vector<std::string>)> done) {
  GtkWindow* parent = nullptr;
  // A label that matches no window leaves the parent null; the dialog still opens, but on its own
  // and not modal.
  if (auto* w = impl_->find(parent_label)) parent = GTK_WINDOW(w->window);
  const auto action = options.kind == FileDialogOptions::Kind::save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                      : options.kind == FileDialogOptions::Kind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
  // The caller's title wins; an empty one falls back to a word for the kind, so a folder picker
  // without a title reads "Select folder".
  const std::string title = !options.title.empty()                            ? options.title
                            : options.kind == FileDialogOptions::Kind::save   ? "Save"
                            : options.kind == FileDialogOptions::Kind::folder ? "Select folder"
                                                                              : "Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (options.kind == FileDialogOptions::Kind::save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.default_path.empty()) {
    std::error_code ec;
    const std::filesystem::path p(options.default_path);
    // The error code overload keeps a missing or unreadable path from throwing; such a path counts
    // as not being a folder and goes to the branches below.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (options.kind == FileDialogOptions::Kind::save) {
      // A save path is split in two because its file need not exist yet: "/home/u/a.txt" opens
      // "/home/u" with "a.txt" typed in. A bare "a.txt" has no parent, so the chooser keeps its
      // own starting folder.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Case-insensitive: "*.[tT][oO]..." so that FILE.TORRENT matches too.
      std::string pattern = "*.";
      // Builds one glob per extension, given without its dot: "7z" becomes "*.7[zZ]". Characters
      // other than ASCII letters are copied unchanged, so a wildcard in an extension still acts as
      // one.
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so the filter is not released
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // The window hears of the dialog while it is up (the program keeps its popups from floating
  // over it meanwhile).
  Impl* impl = impl_.get();
  impl->window_event(parent_label, WindowEventKind::file_dialog_opened);
  auto holder = std::make_unique<std::function<void(std::vector<std::string>)>>(
      [impl, parent_label, done = std::move(done)](std::vector<std::string> paths) {
        // The closed event goes out before the result, so if `done` opens another dialog for this
        // window, that dialog's opened event comes after this one.
        impl->window_event(parent_label, WindowEventKind::file_dialog_closed);
        done(std::move(paths));
      });
  // The connection owns the heap copy of the callback: release() gives it up here, and the
  // closure's destroy function deletes it when the handler goes away with the dialog.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* callback = static_cast<std::function<void(std::vector<std::string>)>*>(data);
        std::vector<std::string> paths;
        // Any response but accept, such as Cancel or closing the dialog, leaves the list empty.
        // The callback still runs, so an empty list is how the caller learns that nothing was
        // picked.
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* i = files; i; i = i->next) {
            paths.emplace_back(static_cast<char*>(i->data));
            // GTK hands over both the list and its strings, so each name is freed once copied and
            // the list nodes after the loop.
            g_free(i->data);
          }
          g_slist_free(files);
        }
        (*callback)(std::move(paths));
        // Drops the reference that gtk_file_chooser_native_new gave. A native chooser is no widget
        // that a parent would clean up, so without this the dialog and its callback would leak.
        g_object_unref(d);
      }),
      holder.release(),
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(std::vector<std::string>)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows a message box and returns at once; the answer reaches `done` from the response handler.
// Only the OK button gives true: Cancel, Escape or closing the window gives false, even when OK is
// the only button. The text goes through a "%s" format, so a percent sign in it is printed and not
// read as a directive. The callback runs before the dialog is destroyed, because destroying it
// also drops the connection that owns the callback.
void Application::show_message(const std::string& parent_label, const std::string& title, const std::string& text,
                               bool with_cancel, std::function<void(bool)> done) {
  GtkWindow* parent = nullptr;
  if (auto* w = impl_->find(parent_label)) parent = GTK_WINDOW(w->window);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             with_cancel ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  auto holder = std::make_unique<std::function<void(bool)>>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      holder.release(), +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

}  // namespace velloran::framework
