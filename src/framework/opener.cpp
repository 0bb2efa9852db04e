#include "framework/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "framework/navigation.h"
#include "log/log.h"
#include "framework/framework_log.h"

namespace velloran::framework {
namespace {

using framework_log::logger;

std::string to_uri(const std::string& path_or_uri) {
  if (!uri_scheme(path_or_uri).empty() && path_or_uri.find("://") != std::string::npos) return path_or_uri;
  if (const auto scheme = uri_scheme(path_or_uri); scheme == "mailto" || scheme == "tel" || scheme == "magnet") {
    return path_or_uri;
  }
  GFile* file = g_file_new_for_path(path_or_uri.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

}  // namespace

std::optional<std::string> open_with_default(const std::string& path_or_uri) {
  const auto uri = to_uri(path_or_uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string sentence = error && error->message && *error->message ? error->message : "No program could open it";
  logger()->warn("cannot open {}: {}", uri, sentence);
  if (error) g_error_free(error);
  return sentence;
}

namespace {

// Programs that install a Debian package they are handed, by desktop file id. Any other program
// that lists the type (an archive viewer, most often) would only show the package: an update
// handed to it "succeeds" without installing anything.
constexpr const char* kKnownPackageInstallers[] = {
    "gnome-software-local-file-packagekit.desktop",  // GNOME Software
    "gnome-software-local-file.desktop",
    "org.gnome.Software.desktop",
    "gdebi.desktop",
    "gdebi-kde.desktop",
    "org.kde.discover.desktop",  // KDE Discover
    "qapt-deb-installer.desktop",
};

bool is_known_package_installer(GAppInfo* app) {
  const char* id = g_app_info_get_id(app);
  if (!id) return false;
  for (const char* known : kKnownPackageInstallers) {
    if (std::string_view(id) == known) return true;
  }
  return false;
}

// Whether the desktop entry says the program manages packages (Categories holds PackageManager).
bool is_package_manager_by_category(GAppInfo* app) {
  if (!G_IS_DESKTOP_APP_INFO(app)) return false;
  const char* categories = g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(app));
  if (!categories) return false;
  std::string_view rest(categories);
  while (!rest.empty()) {
    const auto end = rest.find(';');
    if (rest.substr(0, end) == "PackageManager") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// A program that installs the packages it is handed: one the desktop entry declares a package
// manager, or one of the known installers.
bool installs_packages(GAppInfo* app) { return is_package_manager_by_category(app) || is_known_package_installer(app); }

// The mimeapps.list files in the order the freedesktop.org association rules read them: the
// user's and then the system's configuration, then the (older) places beside the desktop files;
// in each folder the current desktop's own list before the common one.
std::vector<std::string> mimeapps_lists() {
  std::vector<std::string> desktops;
  if (const char* current = g_getenv("XDG_CURRENT_DESKTOP")) {
    gchar** names = g_strsplit(current, ":", -1);
    for (gchar** n = names; *n; ++n) {
      if (**n == '\0') continue;
      gchar* lower = g_ascii_strdown(*n, -1);
      desktops.emplace_back(lower);
      g_free(lower);
    }
    g_strfreev(names);
  }
  std::vector<std::string> folders{g_get_user_config_dir()};
  for (const gchar* const* d = g_get_system_config_dirs(); *d; ++d) folders.emplace_back(*d);
  folders.push_back(std::string(g_get_user_data_dir()) + "/applications");
  for (const gchar* const* d = g_get_system_data_dirs(); *d; ++d) folders.push_back(std::string(*d) + "/applications");
  std::vector<std::string> files;
  for (const auto& folder : folders) {
    for (const auto& desktop : desktops) files.push_back(folder + "/" + desktop + "-mimeapps.list");
    files.push_back(folder + "/mimeapps.list");
  }
  return files;
}

// The program the user (or the system's administrator) chose for `content_type`, when one of
// those named is installed; nothing when no choice was made.
GAppInfo* explicit_default_for(const std::string& content_type) {
  for (const auto& path : mimeapps_lists()) {
    GKeyFile* file = g_key_file_new();
    GAppInfo* found = nullptr;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
      gchar** ids =
          g_key_file_get_string_list(file, "Default Applications", content_type.c_str(), nullptr, nullptr);
      for (gchar** id = ids; id && *id && !found; ++id) {
        if (GDesktopAppInfo* app = g_desktop_app_info_new(*id)) found = G_APP_INFO(app);
      }
      g_strfreev(ids);
    }
    g_key_file_free(file);
    if (found) return found;
  }
  return nullptr;
}

// The program that installs packages of `content_type`: the type's explicit default when it
// installs packages, else the first program that installs packages among those that list the
// type.
// A default that would only open the package (an archive viewer the user chose for such files)
// is passed over. Owned by the caller.
GAppInfo* package_installer_for(const std::string& content_type) {
  if (GAppInfo* chosen = explicit_default_for(content_type)) {
    if (installs_packages(chosen)) return chosen;
    logger()->debug("the default program for {} ({}) does not install packages; looking for an installer", content_type,
                   g_app_info_get_id(chosen) ? g_app_info_get_id(chosen) : "?");
    g_object_unref(chosen);
  }
  GList* apps = g_app_info_get_recommended_for_type(content_type.c_str());
  GAppInfo* found = nullptr;
  for (GList* a = apps; a && !found; a = a->next) {
    auto* app = static_cast<GAppInfo*>(a->data);
    if (installs_packages(app)) found = G_APP_INFO(g_object_ref(app));
  }
  g_list_free_full(apps, g_object_unref);
  return found;
}

}  // namespace

bool has_package_installer(const std::string& content_type) {
  GAppInfo* app = package_installer_for(content_type);
  if (!app) return false;
  g_object_unref(app);
  return true;
}

std::optional<std::string> open_with_package_installer(const std::string& content_type, const std::string& path) {
  GAppInfo* app = package_installer_for(content_type);
  if (!app) return std::string("No program to install the update is set up on this desktop");
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch(app, files, nullptr, &error);
  std::optional<std::string> result;
  if (!ok) {
    result = error ? std::string(error->message) : std::string("The program could not be started");
    logger()->warn("cannot hand {} to {}: {}", path, g_app_info_get_id(app) ? g_app_info_get_id(app) : "?", *result);
  } else {
    logger()->info("handed {} to {}", path, g_app_info_get_id(app) ? g_app_info_get_id(app) : "?");
    // A program started over D-Bus is asked for by a message still queued on the connection;
    // the caller may end the process next, so it goes out now.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  if (error) g_error_free(error);
  g_list_free(files);
  g_object_unref(file);
  g_object_unref(app);
  return result;
}

namespace {

// The chooser's answer: the picked program opens the file; any other answer opens nothing.
void on_open_with_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* file = static_cast<GFile*>(data);
  if (response == GTK_RESPONSE_OK) {
    if (GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))) {
      GList files{file, nullptr, nullptr};
      GError* error = nullptr;
      if (!g_app_info_launch(app, &files, nullptr, &error)) {
        logger()->warn("cannot open {} with {}: {}", g_file_peek_path(file), g_app_info_get_name(app),
                       error ? error->message : "unknown error");
      }
      if (error) g_error_free(error);
      g_object_unref(app);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void release_file(gpointer data, GClosure*) { g_object_unref(static_cast<GFile*>(data)); }

}  // namespace

void show_open_with_dialog(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // The chooser lists the programs registered for the file's content type, and others on
  // request; nothing runs until the user picks one.
  GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), file);
  gtk_window_set_title(GTK_WINDOW(dialog), "Open with");
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_open_with_response), file, release_file,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

void reveal_in_folder(const std::string& path, std::function<void(std::optional<std::string>)> done) {
  const auto uri = to_uri(path);
  const auto folder = std::filesystem::path(path).parent_path().string();
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    g_variant_builder_clear(&uris);
    auto error = open_with_default(folder);
    if (done) done(std::move(error));
    return;
  }
  struct Fallback {
    std::string folder;
    std::function<void(std::optional<std::string>)> done;
  };
  auto fallback = std::make_unique<Fallback>(Fallback{folder, std::move(done)});  // owned by the reply callback
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1",
      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Fallback> fallback(static_cast<Fallback*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        std::optional<std::string> failed;
        if (reply) {
          g_variant_unref(reply);
        } else {
          if (error) g_error_free(error);
          failed = open_with_default(fallback->folder);
        }
        g_object_unref(source);
        if (fallback->done) fallback->done(std::move(failed));
      },
      fallback.release());
}

}  // namespace velloran::framework
