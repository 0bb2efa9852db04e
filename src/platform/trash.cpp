/*
 * Asks GIO to trash the file, and deletes it directly when that fails or the path still exists.
 */
#include "platform/trash.h"

#include <gio/gio.h>

#include <system_error>

namespace velloran::platform {

void recycle_file(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(file);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing.
  if (ok && !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  std::filesystem::remove(path, ec);
}

}  // namespace velloran::platform
