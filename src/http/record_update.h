// What the first answer of a server changes in a download record: size, resumability,
// validators and type, and, once, the name, folder and category it will be saved under.
// The caller holds the list's write lock; the naming rules it needs are passed in.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/probe.h"
#include "store/download.h"
#include "store/download_list.h"

namespace velloran {

struct NamingSettings {
  bool sort_into_categories = false;
  std::string download_dir;
  // The folders the user gave categories (only absolute ones); a category without one is sorted
  // into the folder of its name under download_dir.
  std::map<Category, std::string> category_dirs;
};

// The folder the downloads of a category are sorted into.
[[nodiscard]] std::filesystem::path category_folder(const NamingSettings& settings, Category category);

// The file-name rules of link intake, injected so that this module does not own them.
struct NamingRules {
  std::function<std::string(std::string_view raw)> sanitize_file_name;
  std::function<Category(std::string_view name, std::optional<std::string_view> mime)> category_of;
  std::function<std::filesystem::path(const std::filesystem::path& folder, std::string_view name,
                                      const std::function<bool(const std::filesystem::path&)>& reserved)>
      unique_target_path;
};

// The targets (dir joined with fileName) of every record that is neither completed nor
// seeding, in list order.
[[nodiscard]] std::vector<std::filesystem::path> reserved_target_paths(const DownloadList& list);

// Applies the probe to the record. With sorting on, a category the server's name changes moves
// the record only out of a folder the sorting gave it (its old category's): a folder the user
// chose keeps the download. `reserved` comes from reserved_target_paths, taken just
// before; the record's own current target never counts as taken.
void apply_probe_to_record(Download& record, const ResponseProbe& probe,
                           const std::vector<std::filesystem::path>& reserved, const NamingSettings& settings,
                           const NamingRules& rules);

}  // namespace velloran
