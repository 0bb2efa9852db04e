#include "store/file_notices.h"

namespace velloran {
namespace {

std::string kept_copies(const std::vector<DamagedFile>& damaged) {
  std::string out;
  for (const auto& d : damaged) {
    if (!out.empty()) out += " ";
    if (d.copy)
      out += "A copy of the damaged " + d.path.filename().string() + " was kept as " + d.copy->string() + ".";
    else
      out += "No copy of the damaged " + d.path.filename().string() + " could be kept.";
  }
  return out;
}

}  // namespace

NoticeText damaged_file_notice(DataFile file, const std::vector<DamagedFile>& damaged,
                               const std::filesystem::path& backup, bool restored) {
  const bool list = file == DataFile::Downloads;
  NoticeText notice;
  notice.title = list ? "The download list was damaged" : "The settings were damaged";
  const std::string kind = list ? "a download list" : "settings";
  std::string text;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto& d = damaged[i];
    if (i > 0) text += "; its backup ";
    text += d.path.string() + (i > 0 ? " could not be read either (" : " could not be read as " + kind + " (") +
            d.error + ")";
  }
  const bool backup_damaged = damaged.size() > 1 || (damaged.size() == 1 && damaged[0].path == backup);
  if (restored) {
    text += list ? ", so the list was loaded from its backup " : ", so the settings were loaded from their backup ";
    text += backup.string() + ".";
  } else {
    if (!backup_damaged && !damaged.empty()) text += " and no backup could be read";
    text += list ? ", so the download list starts empty." : ", so Velloran starts with its default settings.";
  }
  const std::string copies = kept_copies(damaged);
  if (!copies.empty()) text += " " + copies;
  notice.text = std::move(text);
  return notice;
}

NoticeText save_failure_notice(DataFile file, const std::filesystem::path& target, const std::string& error) {
  const bool list = file == DataFile::Downloads;
  NoticeText notice;
  notice.title = list ? "The download list could not be saved" : "The settings could not be saved";
  notice.text = "Writing " + target.string() + " failed: " + error + ". " +
                (list ? "The list's changes stay in effect and are saved as soon as a save succeeds; "
                        "quitting before then loses them."
                      : "The new settings stay in effect and are saved with the next change of a setting that "
                        "can be written; quitting before then loses them.") +
                " Free some space on the disk or check the folder's permissions.";
  return notice;
}

}  // namespace velloran
