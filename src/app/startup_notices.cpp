/*
 * Builds the start-up warnings from two flags, the download list first, with one helper wording
 * both. Nothing is read from disk here, and two false flags give an empty list.
 */
#include "app/startup_notices.h"

namespace velloran::app {
namespace {

// `what` lands mid-sentence, between "and" and "made until", so it must be a lower-case plural
// phrase such as "changes to the settings".
Notice unreadable(const std::filesystem::path& file, const std::string& what) {
  return Notice{"Velloran cannot read " + file.filename().string(),
                file.string() + " exists but could not be read, so it is left untouched and " + what +
                    " made until Velloran starts again will not be saved. Check the file's permissions, then "
                    "restart Velloran."};
}

}  // namespace

std::vector<Notice> unreadable_file_notices(const std::filesystem::path& data_dir, bool downloads_unreadable,
                                            bool settings_unreadable) {
  std::vector<Notice> notices;
  if (downloads_unreadable) notices.push_back(unreadable(data_dir / "downloads.json", "changes to the download list"));
  if (settings_unreadable) notices.push_back(unreadable(data_dir / "settings.json", "changes to the settings"));
  return notices;
}

}  // namespace velloran::app
