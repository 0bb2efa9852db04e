#include "manager/add_index.h"

#include "safe_path/sanitize.h"
#include "safe_path/unique_path.h"

namespace velloran {

void AddIndex::sync(const DownloadList& list, std::uint64_t writes) {
  // Our own guard is either the one of the last sync (a second look under it) or the next one.
  if (built_ && (writes == synced_ || writes == synced_ + 1)) {
    synced_ = writes;
    return;
  }
  targets_.clear();
  links_.clear();
  first_unknown_.clear();
  queued_ = 0;
  targets_.reserve(list.size() * 2);
  links_.reserve(list.size() * 2);
  for (const auto& d : list) note_added(d);
  built_ = true;
  synced_ = writes;
  ++rebuilds_;
}

void AddIndex::note_added(const Download& d) {
  if (!is_finished(d.status)) targets_.insert(std::filesystem::path(d.dir) / d.fileName);
  links_.insert(d.url);
  if (d.status == DownloadStatus::Queued) ++queued_;
}

bool AddIndex::reserved(const std::filesystem::path& target) const { return targets_.contains(target); }

bool AddIndex::has_link(const std::string& url) const { return links_.contains(url); }

std::filesystem::path AddIndex::unique_target(const std::filesystem::path& folder, std::string_view name) {
  const std::string clean = sanitize_file_name(name);
  auto& first = first_unknown_.try_emplace(folder / clean, 2).first->second;
  while (first <= max_numbered_variant && reserved(numbered_variant(folder, clean, first))) ++first;
  return unique_target_path(folder, name, [this](const std::filesystem::path& p) { return reserved(p); }, first);
}

}  // namespace velloran
