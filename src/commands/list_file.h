// Link list files: one link per line with CR LF, UTF-8; which links a list export takes, and
// reading a list back without trusting the file (size cap, regular files only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/download.h"
#include "store/download_list.h"

namespace velloran::commands {

inline constexpr std::size_t kMaxListLinks = 5000;
inline constexpr std::uint64_t kMaxListFileBytes = 8ULL * 1024 * 1024;

// The links of the records kept by `ids` (all when absent), in list order: a media download's
// page address when it has one, no torrent that came from a file.
[[nodiscard]] std::vector<std::string> export_links(const DownloadList& list,
                                                    const std::optional<std::vector<std::string>>& ids);

struct WriteResult {
  bool ok = false;
  std::size_t count = 0;
  std::string error;
};
// Writes the links, each followed by CR LF (a lone CR LF when there are none), replacing the file.
[[nodiscard]] WriteResult write_link_list(const std::string& path, const std::vector<std::string>& links);

struct ReadResult {
  bool ok = false;
  std::string text;  // UTF-8, invalid sequences replaced
  std::string error;
};
// Reads a regular file of at most kMaxListFileBytes; never waits on a pipe or a device.
[[nodiscard]] ReadResult read_link_list(const std::string& path);

}  // namespace velloran::commands
