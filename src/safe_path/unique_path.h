// Picks a path in a folder for a new file that neither exists on disk nor is promised to
// another download.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace velloran {

// Says whether a full path is already promised to another download. Asked only for paths that
// do not exist on disk.
using ReservedPathPredicate = std::function<bool(const std::filesystem::path&)>;

// Highest number tried in "name (n).ext" before falling back to a random suffix.
inline constexpr int max_numbered_variant = 9999;

// "stem (n).ext" in `folder` for a sanitised name: the stem ends at the last dot, and is cut so
// that the numbered name stays within the name limit (max_file_name_bytes) too.
[[nodiscard]] std::filesystem::path numbered_variant(const std::filesystem::path& folder, std::string_view name,
                                                     int n);

// The sanitised name joined to `folder`, or "stem (n).ext" for the first free n from 2 to 9999,
// or "stem-<uuid>.ext" when all of those are taken. Reads the file system, creates nothing.
// A caller that knows every number below `first_number` to be promised already may start the
// count there; the answer is the same, found sooner.
[[nodiscard]] std::filesystem::path unique_target_path(const std::filesystem::path& folder,
                                                       std::string_view raw_name,
                                                       const ReservedPathPredicate& reserved,
                                                       int first_number = 2);

// The predicate of a download that holds `own_target` among the targets of every unfinished
// download: a path is reserved when it equals one of `targets` (component by component, letter
// case included) other than the download's own.
[[nodiscard]] ReservedPathPredicate reserved_by_others(std::vector<std::filesystem::path> targets,
                                                       std::filesystem::path own_target);

}  // namespace velloran
