// "system" proxy mode on Linux: the proxy environment variables, then the GNOME desktop's proxy
// settings through GSettings.
#include <cstdlib>

#include <gio/gio.h>

#include "http/proxy.h"

namespace velloran {
namespace {

std::optional<std::string> desktop_proxy() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (!schemas) return std::nullopt;
  // Looking the schema up first: GSettings aborts the process on an unknown schema.
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE);
  if (!schema) return std::nullopt;
  g_settings_schema_unref(schema);
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  gchar* mode = g_settings_get_string(root, "mode");
  const bool manual = mode && std::string_view(mode) == "manual";
  g_free(mode);
  g_object_unref(root);
  if (!manual) return std::nullopt;
  // https first, then http, then socks, as a per-scheme proxy list is read elsewhere.
  for (const auto& [child, scheme] : {std::pair{"org.gnome.system.proxy.https", "http"},
                                      std::pair{"org.gnome.system.proxy.http", "http"},
                                      std::pair{"org.gnome.system.proxy.socks", "socks5"}}) {
    GSettings* settings = g_settings_new(child);
    gchar* host = g_settings_get_string(settings, "host");
    const int port = g_settings_get_int(settings, "port");
    std::string value = host ? host : "";
    g_free(host);
    g_object_unref(settings);
    if (value.empty() || port <= 0) continue;
    return std::string(scheme) + "://" + value + ":" + std::to_string(port);
  }
  return std::nullopt;
}

}  // namespace

SystemProxySource live_system_proxy_source() {
  SystemProxySource source;
  source.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  source.desktop = desktop_proxy;
  return source;
}

}  // namespace velloran
