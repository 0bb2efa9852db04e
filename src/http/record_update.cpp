/*
 * Folds what a probe learned into a download record, then settles the folder and file name at most
 * once. The facts of the answer are stored first; naming follows only while the record has an
 * automatic name and no bytes done. Sorting may change the folder, so it runs before the search
 * for a free name, which looks inside that folder. The paths of unfinished downloads, collected
 * beforehand, count as taken in that search.
 */
#include "http/record_update.h"

#include <algorithm>
#include <system_error>

namespace velloran {

std::vector<std::filesystem::path> reserved_target_paths(const DownloadList& list) {
  std::vector<std::filesystem::path> out;
  for (const auto& d : list)
    if (!is_finished(d.status)) out.push_back(std::filesystem::path(d.dir) / d.fileName);
  return out;
}

std::filesystem::path category_folder(const NamingSettings& settings, Category category) {
  if (const auto it = settings.category_dirs.find(category); it != settings.category_dirs.end()) return it->second;
  return std::filesystem::path(settings.download_dir) / std::string(to_text(category));
}

namespace {
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Joining with an empty path adds a trailing separator, so "/dl/Video" and "/dl/Video/" compare
  // equal. The comparison is textual: symbolic links are not resolved.
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

// Whether `dir` is a folder sorting gives downloads of `category`: the category's folder, or the
// one of its name under the download folder (where the browser's adds sort it).
bool sorted_into(const NamingSettings& settings, const std::string& dir, Category category) {
  return same_folder(dir, category_folder(settings, category)) ||
         same_folder(dir, std::filesystem::path(settings.download_dir) / std::string(to_text(category)));
}
}  // namespace

void apply_probe_to_record(Download& record, const ResponseProbe& probe,
                           const std::vector<std::filesystem::path>& reserved, const NamingSettings& settings,
                           const NamingRules& rules) {
  // An unknown size keeps the earlier total, while the fields below are overwritten whatever the
  // probe holds.
  if (probe.total) record.total = *probe.total;
  record.resumable = probe.resumable;
  record.etag = probe.etag;
  record.lastModified = probe.last_modified;
  record.mime = probe.content_type;
  if (!record.autoName || record.done != 0) return;
  if (probe.file_name) {
    const auto name = rules.sanitize_file_name(*probe.file_name);
    std::optional<std::string_view> mime;
    if (probe.content_type) mime = *probe.content_type;
    const auto category = rules.category_of(name, mime);
    if (settings.sort_into_categories && category != record.category) {
      if (!sorted_into(settings, record.dir, record.category)) {
        record.category = category;
      } else {
        const auto folder = category_folder(settings, category);
        std::error_code ec;
        // A folder that already exists is no error. If it cannot be created, folder and category
        // both stay as they were, so the two still agree.
        std::filesystem::create_directories(folder, ec);
        if (!ec) {
          record.dir = folder.string();
          record.category = category;
        }
      }
    }
    const auto own = std::filesystem::path(record.dir) / record.fileName;
    const auto taken = [&](const std::filesystem::path& candidate) {
      return candidate != own && std::find(reserved.begin(), reserved.end(), candidate) != reserved.end();
    };
    record.fileName = rules.unique_target_path(record.dir, name, taken).filename().string();
    // A title without a space, an empty one included, follows the file name; "My holiday" is kept.
    if (record.title.find(' ') == std::string::npos) record.title = record.fileName;
  }
  // The name is chosen at most once, whether or not the server gave one.
  record.autoName = false;
}

}  // namespace velloran
