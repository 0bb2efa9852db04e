#include "store/write_atomic.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace velloran {
namespace {

FileError fail(std::error_code code, const std::string& step, const std::filesystem::path& file) {
  return FileError{code, step + " " + file.filename().string() + ": " + code.message()};
}

// As many links as the system itself follows in one path before it gives up.
constexpr int kMaxLinkHops = 40;

struct WriteTarget {
  std::filesystem::path file;
  FileError error;
};

// The file a write of `path` replaces: `path` itself, or, when it is a symbolic link (a list
// kept in a synced folder), the file at the end of its chain of links, a relative link being
// read from the folder that holds it. Renaming onto the link itself would put a plain file in
// its place and leave the linked file with the old content. The end of a dangling link is
// written when its folder exists; no folder is created outside the caller's.
WriteTarget resolve_write_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hop = 0;; ++hop) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(at, ec);
    // Anything but a link (or a path that cannot be looked at) is written as named; the steps
    // that follow report what stands in the way.
    if (ec || status.type() != std::filesystem::file_type::symlink) break;
    if (hop == kMaxLinkHops) {
      const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return {{}, FileError{loop, "following the link " + path.filename().string() + ": " + loop.message()}};
    }
    const auto points_to = std::filesystem::read_symlink(at, ec);
    if (ec) return {{}, fail(ec, "reading the link", at)};
    at = points_to.is_absolute() ? points_to : at.parent_path() / points_to;
  }
  if (at != path) {
    std::error_code ec;
    const auto folder = at.parent_path().empty() ? std::filesystem::path(".") : at.parent_path();
    if (!std::filesystem::is_directory(folder, ec)) {
      const auto missing = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
      return {{},
              FileError{missing, "the link " + path.filename().string() + " points to " + at.string() +
                                     ", whose folder cannot be used: " + missing.message()}};
    }
  }
  return {at, {}};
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

  const WriteTarget resolved = resolve_write_target(path);
  if (!resolved.error.ok()) return resolved.error;
  // The temporary file, the rename and the folder's sync happen where the file really is; the
  // backup stays beside `path`, where the loader looks for it.
  const std::filesystem::path& target = resolved.file;
  const std::filesystem::path target_dir = target.parent_path();

  const std::filesystem::path tmp = side_file_path(target, "tmp");
  std::error_code ec;
  const int fd = ops.open_for_write(tmp, ec);
  if (fd < 0) return fail(ec, "creating", tmp);
  // A write that fails leaves no temporary file behind: on a full disk it holds every byte that
  // was free, and the journal's commits would find no room either.
  const auto dropped = [&](FileError error) {
    (void)ops.remove(tmp);
    return error;
  };

  // A long file goes to the device a part at a time as it is written, at most two parts on
  // their way, so that the flush at the end has little left: a journal commit meanwhile, whose
  // few bytes the device takes after what was handed to it before, waits for a part or two
  // instead of the whole file.
  std::size_t handed = 0;  // bytes handed to the device
  std::optional<std::pair<std::size_t, std::size_t>> on_its_way;
  const auto written_back = [&](std::size_t upto) -> std::error_code {
    if (const auto ec = ops.write_back(fd, handed, upto - handed, false)) return ec;
    if (on_its_way) {
      if (const auto ec = ops.write_back(fd, on_its_way->first, on_its_way->second, true)) return ec;
    }
    on_its_way.emplace(handed, upto - handed);
    handed = upto;
    return {};
  };

  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t part_end = std::min(bytes.size(), handed + kWriteBackPart);
    const ssize_t n = ops.write(fd, bytes.data() + written, part_end - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code write_ec(errno, std::generic_category());
      (void)ops.close(fd);
      return dropped(fail(write_ec, "writing", tmp));
    }
    if (n == 0) {
      (void)ops.close(fd);
      return dropped(FileError{std::make_error_code(std::errc::io_error),
                               "writing " + tmp.filename().string() + ": the write accepted no bytes"});
    }
    written += static_cast<std::size_t>(n);
    if (written - handed < kWriteBackPart) continue;
    // A write error found here is the flush's: the final sync would not report it again.
    if (const auto back_ec = written_back(written)) {
      (void)ops.close(fd);
      return dropped(fail(back_ec, "flushing", tmp));
    }
  }

  if (const auto sync_ec = ops.sync(fd)) {
    (void)ops.close(fd);
    return dropped(fail(sync_ec, "flushing", tmp));
  }
  if (const auto close_ec = ops.close(fd)) return dropped(fail(close_ec, "closing", tmp));

  // The backup is the current file itself under a second name, so the target stays in place
  // until the rename and no byte is written: a copy of a long list would be as many bytes again
  // for the device, ahead of every journal commit that waits on it meanwhile. Where the file
  // system has no such links (or the target lies on another) it is a copy. Either goes to a side
  // file of its own and replaces the backup only when complete: a copy that fails part way (a
  // nearly full disk) leaves the backup as it was instead of cut short.
  if (ops.exists(target)) {
    const std::filesystem::path backup_copy = side_file_path(path, "bak-new");
    (void)ops.remove(backup_copy);  // left by a save cut short
    if (!ops.link(target, backup_copy) || !ops.copy(target, backup_copy)) {
      // The backup it replaces is swapped out under the side file's name and deleted a few MiB at
      // a time: a long file freed in one step holds up every sync on the file system meanwhile, a
      // journal commit's too. Where the swap cannot be made, the rename frees it at once.
      const std::filesystem::path backup = side_file_path(path, "bak");
      std::error_code type_ec;
      const bool old_backup = std::filesystem::symlink_status(backup, type_ec).type() ==
                              std::filesystem::file_type::regular;
      if (old_backup && !ops.exchange(backup_copy, backup)) {
        (void)ops.remove_gradually(backup_copy);
      } else if (ops.rename(backup_copy, backup)) {
        (void)ops.remove(backup_copy);
      }
    } else {
      (void)ops.remove(backup_copy);
    }
  }

  // Another program holding the target (a backup tool, an indexer) can make the rename fail
  // for a moment; try again with a growing pause.
  std::error_code rename_ec;
  bool renamed = false;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    rename_ec = ops.rename(tmp, target);
    if (!rename_ec) {
      renamed = true;
      break;
    }
    ops.sleep(std::chrono::milliseconds(25 * attempt));
  }
  if (!renamed) return dropped(fail(rename_ec, "replacing", target));

  // Without this the rename may still be only in memory when the power goes.
  if (const auto dir_ec = ops.sync_dir(target_dir.empty() ? std::filesystem::path(".") : target_dir)) {
    return fail(dir_ec, "syncing the folder of", target);
  }
  return {};
}

}  // namespace velloran
