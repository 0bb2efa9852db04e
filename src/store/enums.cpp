/*
 * Maps written texts back to enum values by their position in the text tables.
 */
#include "store/enums.h"

namespace velloran {
namespace {

template <class E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact, including case. Position i becomes the enum value i, so each table must
    // follow its enumerators from 0 without gaps; an unknown text gives nothing.
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DownloadKind> download_kind_from_text(std::string_view text) {
  return find_text<DownloadKind>(kDownloadKindTexts, text);
}
std::optional<DownloadStatus> download_status_from_text(std::string_view text) {
  return find_text<DownloadStatus>(kDownloadStatusTexts, text);
}
std::optional<Category> category_from_text(std::string_view text) { return find_text<Category>(kCategoryTexts, text); }

}  // namespace velloran
