// The process's own set-up before the first window: its log writer for GLib's messages, the
// windows' icon, and a display opened without a GL driver in this process.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/application_private.h"
#include "framework/tray.h"
#include "log/log.h"

namespace velloran::framework {

GLogWriterOutput log_glib(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary fields
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  auto lvl = spdlog::level::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) lvl = spdlog::level::err;
  else if (level & G_LOG_LEVEL_WARNING) lvl = spdlog::level::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) lvl = spdlog::level::info;
  log::get("glib::" + domain)->log(lvl, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

void set_default_window_icon() {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 128}) {
    const auto argb = tray_icon_pixels(size);  // big-endian ARGB
    auto* rgba = static_cast<guchar*>(g_malloc(argb.size()));
    for (std::size_t i = 0; i < argb.size(); i += 4) {
      rgba[i] = argb[i + 1];
      rgba[i + 1] = argb[i + 2];
      rgba[i + 2] = argb[i + 3];
      rgba[i + 3] = argb[i];
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                                 [](guchar* data, gpointer) { g_free(data); }, nullptr);
    icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// See "OpenGL stays out of this process" in README.md.
void keep_gl_out_of_this_process() {
  std::vector<const char*> set_here;
  auto set = [&set_here](const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;  // the user's own choice stands
    set_here.push_back(name);
    ::setenv(name, value, 1);
  };
  set("GDK_GL", "disable");
  set("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/velloran-no-egl.json");
  // The EGL dispatch library reads its list of drivers once, at the first call that needs it.
  if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    using QueryString = const char* (*)(void*, int);
    if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) {
      constexpr int kEglExtensions = 0x3055;
      (void)query(nullptr, kEglExtensions);
    }
    ::dlclose(egl);
  }
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  for (const char* name : set_here) ::unsetenv(name);
}

}  // namespace velloran::framework
