/*
 * Builds the title and text of each notice about a data file from facts passed in: what failed,
 * whether the backup was read, where copies went. The file system is asked for one thing only,
 * what sits at a path that is not a regular file. The builders append clauses to one string in
 * reading order, so a fragment carries its own leading space or comma, and moving one breaks the
 * sentence. Helpers in the unnamed namespace word failed reads and kept copies.
 */
#include "store/file_notices.h"

#include "platform/file_ops.h"

namespace velloran {
namespace {

// One sentence per file, joined by single spaces; an empty list gives an empty string, which
// damaged_file_notice() tests before adding its separator.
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

// What a file that is not a regular one is, as the user would name it.
std::string kind_of_file(const std::filesystem::path& path) {
  // The overload with an error code keeps a failing lookup from throwing; the type then falls to
  // the default case. Links are followed, so a link to a pipe is called a named pipe.
  std::error_code ec;
  switch (std::filesystem::status(path, ec).type()) {
    case std::filesystem::file_type::fifo: return "a named pipe";
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block: return "a device";
    case std::filesystem::file_type::socket: return "a socket";
    case std::filesystem::file_type::directory: return "a folder";
    default: return "not a plain file";
  }
}

// Two error values lead to the same wording and advice: the reader's own refusal and the system's
// error for a folder.
bool not_regular(const std::error_code& error) {
  return error == platform::make_error_code(platform::ReadRefusal::NotRegularFile) ||
         error == std::errc::is_a_directory;
}

// "<path> is not a regular file (a named pipe)" or "<path> exists but could not be read (...)".
std::string why_unreadable(const std::filesystem::path& path, const std::error_code& error) {
  if (not_regular(error)) return path.string() + " is not a regular file (it is " + kind_of_file(path) + ")";
  return path.string() + " exists but could not be read (" + error.message() + ")";
}

}  // namespace

NoticeText unreadable_file_notice(DataFile file, const UnreadableFile& unreadable, const std::filesystem::path& backup,
                                  bool restored) {
  const bool list = file == DataFile::Downloads;
  NoticeText notice;
  notice.title = "Velloran cannot read " + unreadable.path.filename().string();
  // Ends without a full stop, because the next clause goes on with either " and ..." or "; no
  // backup ...".
  std::string text = why_unreadable(unreadable.path, unreadable.error) + ", so it is left untouched";
  if (restored)
    text += list ? " and the list was loaded from its backup " : " and the settings were loaded from their backup ";
  text += restored ? backup.string() + "."
                   : (list ? "; no backup could be read, so the download list starts empty."
                           : "; no backup could be read, so Velloran starts with its default settings.");
  text += list ? " Changes to the download list made until Velloran starts again will not be saved."
               : " Changes to the settings made until Velloran starts again will not be saved.";
  // Checking permissions would not help when a pipe or a folder is in the way, so the advice
  // follows the error and not the kind of data file.
  text += not_regular(unreadable.error)
              ? " Move " + unreadable.path.filename().string() + " out of " + unreadable.path.parent_path().string() +
                    ", then restart Velloran."
              : " Check the file's permissions, then restart Velloran.";
  notice.text = std::move(text);
  return notice;
}

NoticeText limit_paused_notice(const std::filesystem::path& path, const std::error_code& unreadable,
                               const std::string& problem, const std::optional<std::filesystem::path>& copy) {
  NoticeText notice;
  notice.title = "Downloads paused by the download limit stay paused";
  // A set error code means the file could not be read at all, and `problem` is ignored; an unset
  // one means its content was at fault, and `problem` says how.
  std::string text = unreadable ? why_unreadable(path, unreadable)
                                : path.string() + " could not be read as a list of downloads (" + problem + ")";
  text += ", so the downloads the download limit had paused before Velloran stopped stay paused: resume them in "
          "the list.";
  if (unreadable && not_regular(unreadable)) text += " The file was left untouched.";
  // `copy` is reported for damaged content only. A regular file that the system refused to read
  // gets no sentence here about what became of it.
  if (!unreadable) {
    text += copy ? " A copy of the damaged " + path.filename().string() + " was kept as " + copy->string() + "."
                 : " No copy of the damaged " + path.filename().string() + " could be kept.";
  }
  notice.text = std::move(text);
  return notice;
}

NoticeText damaged_file_notice(DataFile file, const std::vector<DamagedFile>& damaged,
                               const std::filesystem::path& backup, bool restored) {
  const bool list = file == DataFile::Downloads;
  NoticeText notice;
  notice.title = list ? "The download list was damaged" : "The settings were damaged";
  const std::string kind = list ? "a download list" : "settings";
  std::string text;
  // With a damaged settings file a and backup b this gives "a could not be read as settings (e1);
  // its backup b could not be read either (e2)". The order matters: whatever stands at index 1 is
  // worded as the backup.
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto& d = damaged[i];
    if (i > 0) text += "; its backup ";
    text += d.path.string() + (i > 0 ? " could not be read either (" : " could not be read as " + kind + " (") +
            d.error + ")";
  }
  // True when the text above already names the backup: two entries, or a single one whose path is
  // the backup's. The words "and no backup could be read" are then left out, as they would say it
  // twice; with only the main file listed and nothing restored they are added.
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

NoticeText journal_trouble_notice(const std::vector<JournalTrouble>& troubles) {
  NoticeText notice;
  notice.title = "Recent changes of the download list may be missing";
  std::string text;
  for (const auto& t : troubles) {
    if (!text.empty()) text += " ";
    const auto name = t.path.filename().string();
    // For an unreadable file none of its changes were applied and `kept` is where it was moved;
    // otherwise only the skipped lines are missing and `kept` names a copy.
    if (t.unreadable) {
      text += why_unreadable(t.path, t.unreadable) + ", so the changes it holds were not applied.";
      text += t.kept ? " It was moved to " + t.kept->string() + "."
                     : " It was left where it is; Velloran neither uses nor deletes it.";
    } else {
      text += t.path.string() + " held " + std::to_string(t.skipped_lines) +
              (t.skipped_lines == 1 ? " line" : " lines") + " that could not be read; the rest of it was applied.";
      text += t.kept ? " A copy of the damaged " + name + " was kept as " + t.kept->string() + "."
                     : " No copy of the damaged " + name + " could be kept.";
    }
  }
  // Said once, after the sentences of all files; its leading space counts on at least one trouble
  // before it.
  text += " Downloads added, removed or changed shortly before Velloran last stopped may show as they were before.";
  notice.text = std::move(text);
  return notice;
}

NoticeText save_failure_notice(DataFile file, const std::filesystem::path& target, const std::string& error) {
  const bool list = file == DataFile::Downloads;
  NoticeText notice;
  notice.title = list ? "The download list could not be saved" : "The settings could not be saved";
  // `error` goes in as it stands, between a colon and a full stop, so it reads best without a
  // final stop of its own.
  notice.text = "Writing " + target.string() + " failed: " + error + ". " +
                (list ? "The list's changes stay in effect and are saved as soon as a save succeeds; "
                        "quitting before then loses them."
                      : "The new settings stay in effect and are saved with the next change of a setting that "
                        "can be written; quitting before then loses them.") +
                " Free some space on the disk or check the folder's permissions.";
  return notice;
}

}  // namespace velloran
