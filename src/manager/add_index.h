// What adding a download looks up in the list, kept beside it so that an add costs the same
// with ten records or ten thousand: the targets unfinished downloads hold and the links present.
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

// Changed only under the download list's write lock, so that a holder of its read lock may ask
// it too. Under a guard given to sync the list may change only by adds noted here; any other
// write guard taken on the list makes the next sync build the index again from the whole list.
class AddIndex {
 public:
  // Brings the index up to date with `list`, held under the write guard whose writes() is
  // `writes`. Nothing is rebuilt when every write since the last sync was one of ours.
  void sync(const DownloadList& list, std::uint64_t writes);

  // Notes a record just put into the list under the guard last given to sync.
  void note_added(const Download& d);

  // Whether an unfinished download holds this target.
  [[nodiscard]] bool reserved(const std::filesystem::path& target) const;

  // Whether any record has this link (then the list is worth searching for a duplicate).
  [[nodiscard]] bool has_link(const std::string& url) const;

  // A free target for `name` in `folder`, as unique_target_path picks it, skipping the numbered
  // variants this index already knows to be promised.
  [[nodiscard]] std::filesystem::path unique_target(const std::filesystem::path& folder, std::string_view name);

  // Whether the list, seen under a guard whose writes() is `writes`, surely holds no queued
  // record: true only when the index is current and counted none.
  [[nodiscard]] bool knows_none_queued(std::uint64_t writes) const {
    return built_ && writes == synced_ && queued_ == 0;
  }

  // How often the index was built from the whole list.
  [[nodiscard]] std::uint64_t rebuilds() const { return rebuilds_; }

 private:
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
  };

  bool built_ = false;
  std::uint64_t synced_ = 0;
  std::uint64_t rebuilds_ = 0;
  std::size_t queued_ = 0;
  std::unordered_set<std::filesystem::path, PathHash> targets_;
  std::unordered_set<std::string> links_;
  // Per folder/name: every numbered variant below this one is promised. Only grows between
  // rebuilds, as promises are only added then.
  std::unordered_map<std::filesystem::path, int, PathHash> first_unknown_;
};

}  // namespace velloran
