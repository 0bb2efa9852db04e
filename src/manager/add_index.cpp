#include "manager/add_index.h"

#include "safe_path/sanitize.h"
#include "safe_path/unique_path.h"

namespace velloran {

namespace {

std::filesystem::path target_of(const Download& d) { return std::filesystem::path(d.dir) / d.fileName; }

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// One record's folder and name as a number; summed, equal for equal lists of targets.
std::uint64_t target_mark(const std::string& dir, const std::string& name) {
  return mix(std::hash<std::string>{}(dir) ^ mix(std::hash<std::string>{}(name)));
}

}  // namespace

void AddIndex::sync(const DownloadList& list, std::uint64_t writes) {
  if (built_ && list.size() == records_) {
    // Our own guard is either the one of the last sync (a second look under it) or the next one.
    const bool ours = writes == synced_ || writes == synced_ + 1;
    bool same = ours;
    if (!ours) {
      // Another write may have changed a status (the queued count and the numbered variants
      // promised are no longer known), and a target only if it went round the notes.
      queued_known_ = false;
      first_unknown_.clear();
      std::uint64_t marks = 0;
      for (const auto& d : list) marks += target_mark(d.dir, d.fileName);
      ++sums_;
      same = marks == marks_;
    }
    if (same) {
      synced_ = writes;
      return;
    }
  }
  targets_.clear();
  links_.clear();
  first_unknown_.clear();
  records_ = 0;
  queued_ = 0;
  marks_ = 0;
  targets_.reserve(list.size() * 2);
  links_.reserve(list.size() * 2);
  for (const auto& d : list) note_added(d);
  built_ = true;
  queued_known_ = true;
  synced_ = writes;
  ++rebuilds_;
}

void AddIndex::note_added(const Download& d) {
  ++targets_[target_of(d)];
  links_.insert(d.url);
  ++records_;
  marks_ += target_mark(d.dir, d.fileName);
  if (d.status == DownloadStatus::Queued) ++queued_;
}

void AddIndex::note_removed(const Download& d) {
  if (!built_) return;
  if (const auto it = targets_.find(target_of(d)); it != targets_.end() && --it->second == 0) targets_.erase(it);
  if (records_ > 0) --records_;
  if (d.status == DownloadStatus::Queued && queued_ > 0) --queued_;
  marks_ -= target_mark(d.dir, d.fileName);
  first_unknown_.clear();
}

void AddIndex::note_target(const std::string& before_dir, const std::string& before_name, const Download& d) {
  if (!built_) return;
  marks_ -= target_mark(before_dir, before_name);
  marks_ += target_mark(d.dir, d.fileName);
  const auto before = std::filesystem::path(before_dir) / before_name;
  const auto now = target_of(d);
  if (now == before) return;
  if (const auto it = targets_.find(before); it != targets_.end() && --it->second == 0) targets_.erase(it);
  ++targets_[now];
  first_unknown_.clear();
}

void AddIndex::note_kept(std::uint64_t writes, bool statuses_kept) {
  // Only the write right after the last one the index is in step with: one between that said
  // nothing leaves the sum to tell.
  if (!built_ || writes != synced_ + 1) return;
  if (!statuses_kept) {
    // Whether a target is promised depends on the status of the record holding it.
    queued_known_ = false;
    first_unknown_.clear();
  }
  synced_ = writes;
}

void AddIndex::note_changed(std::uint64_t writes, const std::string& before_dir, const std::string& before_name,
                            DownloadStatus before_status, const Download& d) {
  if (!built_ || writes != synced_ + 1) return;
  if (d.dir != before_dir || d.fileName != before_name) note_target(before_dir, before_name, d);
  if (d.status != before_status) {
    if (before_status == DownloadStatus::Queued && queued_ > 0) --queued_;
    if (d.status == DownloadStatus::Queued) ++queued_;
    first_unknown_.clear();
  }
  note_kept(writes, true);
}

bool AddIndex::reserved(const DownloadList& list, const std::filesystem::path& target) const {
  if (!targets_.contains(target)) return false;
  // A record holds it; whether one that is unfinished does is the list's to say.
  const auto name = target.filename().string();
  for (const auto& d : list)
    if (d.fileName == name && !is_finished(d.status) && target_of(d) == target) return true;
  return false;
}

bool AddIndex::has_link(const std::string& url) const { return links_.contains(url); }

std::filesystem::path AddIndex::unique_target(const DownloadList& list, const std::filesystem::path& folder,
                                              std::string_view name) {
  const std::string clean = sanitize_file_name(name);
  auto& first = first_unknown_.try_emplace(folder / clean, 2).first->second;
  while (first <= max_numbered_variant && reserved(list, numbered_variant(folder, clean, first))) ++first;
  return unique_target_path(
      folder, name, [&](const std::filesystem::path& p) { return reserved(list, p); }, first);
}

}  // namespace velloran
