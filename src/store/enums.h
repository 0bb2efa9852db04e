// The three enumerations of a download record (kind, status, category) and their exact texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velloran {

// Gives each value of the three enumerations its fixed text by position: to_text() uses the value
// as an index into the array of its enumeration, and the from_text functions are declared for the
// way back. Enumerators and texts must therefore be added, removed or reordered together; Media is
// 1 and reads "media" at index 1. Two predicates group the statuses.
enum class DownloadKind : std::uint8_t { Http, Media, Torrent };

enum class DownloadStatus : std::uint8_t {
  Queued,
  Probing,
  Downloading,
  Merging,
  Verifying,
  Paused,
  Completed,
  Failed,
  Seeding,
};

enum class Category : std::uint8_t { Video, Music, Documents, Compressed, Programs, Images, Torrents, Other };

// Texts in declared order; the index is the enumeration's value. Matching is case-sensitive.
inline constexpr std::array<std::string_view, 3> kDownloadKindTexts{"http", "media", "torrent"};
// The length is written out, so a list with fewer than nine texts still compiles and leaves the
// last ones empty, while a tenth is refused.
inline constexpr std::array<std::string_view, 9> kDownloadStatusTexts{
    "queued", "probing", "downloading", "merging", "verifying", "paused", "completed", "failed", "seeding"};
inline constexpr std::array<std::string_view, 8> kCategoryTexts{"Video",    "Music",  "Documents", "Compressed",
                                                                "Programs", "Images", "Torrents",  "Other"};

[[nodiscard]] constexpr std::string_view to_text(DownloadKind v) { return kDownloadKindTexts[static_cast<int>(v)]; }
[[nodiscard]] constexpr std::string_view to_text(DownloadStatus v) {
  return kDownloadStatusTexts[static_cast<int>(v)];
}
[[nodiscard]] constexpr std::string_view to_text(Category v) { return kCategoryTexts[static_cast<int>(v)]; }

[[nodiscard]] std::optional<DownloadKind> download_kind_from_text(std::string_view text);
[[nodiscard]] std::optional<DownloadStatus> download_status_from_text(std::string_view text);
[[nodiscard]] std::optional<Category> category_from_text(std::string_view text);

// probing, downloading, merging and verifying.
[[nodiscard]] constexpr bool is_active(DownloadStatus s) {
  // Queued, Paused and Failed are neither active nor finished, so a false here does not mean the
  // download is done.
  return s == DownloadStatus::Probing || s == DownloadStatus::Downloading || s == DownloadStatus::Merging ||
         s == DownloadStatus::Verifying;
}
// completed and seeding.
[[nodiscard]] constexpr bool is_finished(DownloadStatus s) {
  return s == DownloadStatus::Completed || s == DownloadStatus::Seeding;
}

}  // namespace velloran
