// What adding a download looks up in the list, kept beside it so that an add costs the same
// with ten records or ten thousand: the targets the records hold and the links present.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/download_list.h"

namespace velloran {

// Changed only under the download list's write lock. It is built once from the whole list and
// then kept up to date by the changes that move a target: an add (note_added), a removal
// (note_removed) and a new name or folder (note_target). Whether a target is held by an
// unfinished download is read from the list when the index knows a record holding it, since a
// record's status changes in many places. A write that says what it did to the targets
// (note_kept, note_changed) keeps the index in step; after any other write that was not an
// add, a sum over the records' folders and names (no copy, nothing built) tells whether a
// target moved another way; only then is the index built again.
class AddIndex {
 public:
  // Brings the index up to date with `list`, held under the write guard whose writes() is
  // `writes`: built when it never was, or when the list's length is not what was noted.
  void sync(const DownloadList& list, std::uint64_t writes);

  // A record just put into the list.
  void note_added(const Download& d);
  // A record about to leave the list.
  void note_removed(const Download& d);
  // A record whose folder or name just changed from `before_dir`/`before_name`.
  void note_target(const std::string& before_dir, const std::string& before_name, const Download& d);

  // A write under the guard whose writes() is `writes` that moved no record's target and added
  // or removed none but through the notes above: the index stays in step with the list without
  // the sum over it, provided it was in step before this write. Unless `statuses_kept` (no
  // status changed either), the queued count and the numbered variants promised are forgotten.
  void note_kept(std::uint64_t writes, bool statuses_kept = false);
  // The same for a write that changed one record, `d`, whose folder, name and status were
  // `before_dir`, `before_name` and `before_status`: what it moved is noted first.
  void note_changed(std::uint64_t writes, const std::string& before_dir, const std::string& before_name,
                    DownloadStatus before_status, const Download& d);

  // Whether an unfinished download of `list` holds this target.
  [[nodiscard]] bool reserved(const DownloadList& list, const std::filesystem::path& target) const;

  // Whether any record has this link (then the list is worth searching for a duplicate).
  [[nodiscard]] bool has_link(const std::string& url) const;

  // A free target for `name` in `folder`, as unique_target_path picks it, skipping the numbered
  // variants this index already knows to be promised.
  [[nodiscard]] std::filesystem::path unique_target(const DownloadList& list, const std::filesystem::path& folder,
                                                    std::string_view name);

  // Whether the list, seen under a guard whose writes() is `writes`, surely holds no queued
  // record: true only when nothing but adds and writes that said what they did to the statuses
  // changed the list since it was counted, and it counts none.
  [[nodiscard]] bool knows_none_queued(std::uint64_t writes) const {
    return built_ && queued_known_ && writes == synced_ && queued_ == 0;
  }

  // How often the index was built from the whole list.
  [[nodiscard]] std::uint64_t rebuilds() const { return rebuilds_; }
  // How often the whole list was looked through to find a target moved round the notes.
  [[nodiscard]] std::uint64_t sums() const { return sums_; }

 private:
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
  };

  bool built_ = false;
  bool queued_known_ = false;
  std::uint64_t synced_ = 0;
  std::uint64_t rebuilds_ = 0;
  std::uint64_t sums_ = 0;
  std::size_t records_ = 0;
  std::size_t queued_ = 0;
  // The sum of target_mark over the records noted.
  std::uint64_t marks_ = 0;
  // How many records hold each target, whatever their status.
  std::unordered_map<std::filesystem::path, std::size_t, PathHash> targets_;
  // Every link noted; one removed since stays (a search of the list then finds nothing).
  std::unordered_set<std::string> links_;
  // Per folder/name: every numbered variant below this one is promised. Dropped whenever a
  // target is freed.
  std::unordered_map<std::filesystem::path, int, PathHash> first_unknown_;
};

}  // namespace velloran
