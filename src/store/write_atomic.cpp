#include "store/write_atomic.h"

#include <cerrno>
#include <chrono>

namespace velloran {
namespace {

FileError fail(std::error_code code, const std::string& step, const std::filesystem::path& file) {
  return FileError{code, step + " " + file.filename().string() + ": " + code.message()};
}

}  // namespace

std::filesystem::path side_file_path(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

std::filesystem::path corrupt_copy_path(const std::filesystem::path& path) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return side_file_path(path, "corrupt-" + std::to_string(ms < 0 ? 0 : ms));
}

FileError write_atomic(const std::filesystem::path& path, std::string_view bytes, platform::FileOps& ops) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (const auto ec = ops.create_directories(dir)) return fail(ec, "creating the folder of", path);
  }

  const std::filesystem::path tmp = side_file_path(path, "tmp");
  std::error_code ec;
  const int fd = ops.open_for_write(tmp, ec);
  if (fd < 0) return fail(ec, "creating", tmp);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ops.write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code write_ec(errno, std::generic_category());
      (void)ops.close(fd);
      return fail(write_ec, "writing", tmp);
    }
    if (n == 0) {
      (void)ops.close(fd);
      return FileError{std::make_error_code(std::errc::io_error),
                       "writing " + tmp.filename().string() + ": the write accepted no bytes"};
    }
    written += static_cast<std::size_t>(n);
  }

  if (const auto sync_ec = ops.sync(fd)) {
    (void)ops.close(fd);
    return fail(sync_ec, "flushing", tmp);
  }
  if (const auto close_ec = ops.close(fd)) return fail(close_ec, "closing", tmp);

  // The backup is a copy, so the target stays in place until the rename. The copy goes to a
  // side file of its own and replaces the backup only when complete: a copy that fails part
  // way (a nearly full disk) leaves the backup as it was instead of cut short.
  if (ops.exists(path)) {
    const std::filesystem::path backup_copy = side_file_path(path, "bak-new");
    if (!ops.copy(path, backup_copy)) {
      if (ops.rename(backup_copy, side_file_path(path, "bak"))) (void)ops.remove(backup_copy);
    } else {
      (void)ops.remove(backup_copy);
    }
  }

  // Another program holding the target (a backup tool, an indexer) can make the rename fail
  // for a moment; try again with a growing pause.
  std::error_code rename_ec;
  bool renamed = false;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    rename_ec = ops.rename(tmp, path);
    if (!rename_ec) {
      renamed = true;
      break;
    }
    ops.sleep(std::chrono::milliseconds(25 * attempt));
  }
  if (!renamed) return fail(rename_ec, "replacing", path);

  // Without this the rename may still be only in memory when the power goes.
  if (const auto dir_ec = ops.sync_dir(dir.empty() ? std::filesystem::path(".") : dir)) {
    return fail(dir_ec, "syncing the folder of", path);
  }
  return {};
}

}  // namespace velloran
