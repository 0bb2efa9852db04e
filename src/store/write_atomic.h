// Replaces a file whole so that it always holds either its complete old or its complete new
// content, keeping the old content beside it as the ".bak" copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_ops.h"

namespace velloran {

// The outcome of a file write: empty on success, else the failed step's error.
struct FileError {
  std::error_code code;
  std::string message;  // the step and the system's text, e.g. "flushing downloads.tmp: No space left on device"

  [[nodiscard]] bool ok() const { return !code; }
};

// `path` with the extension of its file name replaced by `extension` (appended when the name
// has none; a leading dot does not start an extension): downloads.json -> downloads.bak.
[[nodiscard]] std::filesystem::path side_file_path(const std::filesystem::path& path, std::string_view extension);
// Where a copy of a file found damaged at start-up is kept: its extension replaced by "corrupt-"
// and the clock's reading in milliseconds since 1970 (0 before).
[[nodiscard]] std::filesystem::path corrupt_copy_path(const std::filesystem::path& path);

// How much of a long file write_atomic hands to the device at a time as it writes it, at most
// two such parts on their way: a sync of another file meanwhile waits for about that much.
inline constexpr std::size_t kWriteBackPart = std::size_t{256} << 10;

// Writes `bytes` to a temporary file beside `path` (mode 0600), handing a long file to the
// device a part at a time as it goes, and flushes it to the device; gives the current file (or,
// where it cannot, a copy of it) a side name that then replaces the backup; renames the
// temporary file onto `path` (up to 8 attempts, 25 ms x attempt apart) and syncs the folder.
// Blocks; logs nothing; not for two calls on one target at once.
// A `path` that is a symbolic link (or a chain of them) is written where it points: the
// temporary file, the rename and the sync happen in that file's folder, the link stays, and the
// backup stays beside `path`. A link that cannot be followed, or whose end lies in a folder that
// is missing, is an error; nothing is written then.
[[nodiscard]] FileError write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                     platform::FileOps& ops = platform::system_file_ops());

}  // namespace velloran
