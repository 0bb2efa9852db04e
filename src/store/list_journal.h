// The list's journal: single records' changes appended as lines to a small file beside
// downloads.json and made durable by one fdatasync per group of them, so that what the user is
// told is on disk without writing the whole list; every full save of the list folds them in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "store/download.h"
#include "store/download_list.h"
#include "store/file_notices.h"
#include "store/held_changes.h"

namespace velloran {

inline constexpr std::string_view kJournalFilePrefix = "downloads.journal.";

// A file as it was when a removal's line named it: the folder entry may name another file by the
// next start (another download given the freed name), and only the one named is the removal's.
// The change time goes with device and inode, since a file deleted frees its inode for the next.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The entry at `path` itself (a link is not followed); none when there is none.
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// A removal's finished file, and what it was when the removal named it.
struct RemovedFile {
  std::filesystem::path path;
  std::optional<FileIdentity> identity;
};

// One line of the journal: a record as it now is, or a record removed (with the file that goes
// to the trash with it, and a part file to delete).
struct JournalEntry {
  enum class Kind { put, remove };
  Kind kind = Kind::put;
  Download record;               // put
  std::string id;                // remove
  std::optional<std::string> trash;  // remove: a finished file moved to the trash
  std::optional<FileIdentity> trashIdentity;  // remove: that file as it was
  std::optional<std::string> drop;   // remove: a part file deleted
};
[[nodiscard]] std::string journal_line(const JournalEntry& entry);

// What replaying the journal files of `data_dir` onto a list found.
struct JournalReplay {
  std::size_t entries = 0;
  // Files whose removal a crash may have cut short: each is moved to the trash at start while it
  // is still the file the removal named, unless a record of the list names it again.
  std::vector<RemovedFile> trash;
  std::vector<std::filesystem::path> drop;
  std::vector<std::uint64_t> generations;  // of the files replayed, ascending: the next full save folds them
  // Generations whose name stands for something that could not be replayed and could not be
  // moved aside either: never written to, never deleted.
  std::vector<std::uint64_t> kept;
  // Files with lines that could not be read, and files that could not be read at all: the user
  // is told of each.
  std::vector<JournalTrouble> troubles;
};
// Replays every journal file in `data_dir`, oldest first, onto `list`: a put replaces the record
// with its id where it stands or goes first (as an add does), a remove erases it. A file's torn
// last line (a kill inside an append) is nobody's change; a line within it that cannot be read
// is skipped, the rest applied, and a copy of the file kept beside it. A name of the journal's
// form that is not a plain file (a folder, a link) or cannot be read is moved aside.
[[nodiscard]] JournalReplay replay_journal(const std::filesystem::path& data_dir, DownloadList& list,
                                           platform::FileOps& ops = platform::system_file_ops());
// The generations of every journal name in `data_dir`, whatever stands there, ascending: a run
// that replays nothing writes past them.
[[nodiscard]] std::vector<std::uint64_t> journal_generations(const std::filesystem::path& data_dir);

// Lines are queued under the list's lock, in the order the list changed, and written in groups:
// whoever commits first writes everything queued so far with one fdatasync while the others
// wait for it, and the next group starts as soon as that one ends. Each group is a numbered
// commit of `ListSaves`, as each full save is: a reading of begun() taken when a line is queued
// is below the number of any commit that holds it. A group whose write fails is cut back out of
// its file, and every waiter whose line it held is told so.
//
// Generations: a full save takes the next one while it holds the list's read lock, before it
// reads anything; lines queued from then on go to the next file. Once the save has written the
// list, the files of earlier generations are deleted, and a line still waiting for one of them
// is left out (the list holds it).
class ListJournal {
 public:
  explicit ListJournal(std::filesystem::path data_dir) : dir_(std::move(data_dir)) {}
  ~ListJournal();
  ListJournal(const ListJournal&) = delete;
  ListJournal& operator=(const ListJournal&) = delete;

  // The files load_store found: those replayed, folded by the next full save, and those it
  // leaves alone; a new run writes past both.
  void found(const std::vector<std::uint64_t>& replayed, const std::vector<std::uint64_t>& kept = {});
  // The file operations the journal's writes go through (the system's unless a test says);
  // set before the first commit.
  void use_file_ops(platform::FileOps& ops) { ops_ = &ops; }
  // Queues a line; the reading a commit must be numbered above to hold it.
  [[nodiscard]] std::uint64_t queue(std::string line, const ListSaves& saves);
  // Returns once what was queued with the reading `after` is on disk (none), or once the write
  // that held it failed (the failure's text: logged, and its lines are not in the file). Blocks.
  [[nodiscard]] std::optional<std::string> commit(std::uint64_t after, ListSaves& saves);
  // The same for everything queued so far.
  [[nodiscard]] std::optional<std::string> commit_all(ListSaves& saves);
  // A full save begins its snapshot; the generation it folds.
  [[nodiscard]] std::uint64_t rotate();
  // The full save numbered `number`, which folded `generation`, has written the list.
  void folded(std::uint64_t generation, std::uint64_t number);

 private:
  struct Line {
    std::uint64_t generation;
    std::string text;
  };
  // Readings in [from, to) were held by a group whose write failed with `error`.
  struct Failed {
    std::uint64_t from;
    std::uint64_t to;
    std::string error;
  };
  bool write_group(const std::vector<Line>& group, std::string& error);
  // Appends one generation's lines; `start` is where they begin in its file.
  bool write_lines(std::uint64_t generation, std::string bytes, std::string& error, std::uint64_t& start);
  void close_file();
  std::optional<std::string> failure_of(std::uint64_t after) const;
  std::filesystem::path file_of(std::uint64_t generation) const;

  const std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::condition_variable group_ended_;
  bool writing_ = false;
  std::uint64_t generation_ = 1;
  std::uint64_t folded_ = 0;
  std::uint64_t last_reading_ = 0;
  std::vector<Line> pending_;
  std::vector<std::uint64_t> on_disk_;  // generations whose file may exist and is ours to fold
  // The number of the last group, and the failed groups' readings since the last full save
  // that succeeded (numbered `saved_`: it holds every reading below it).
  std::uint64_t last_group_ = 0;
  std::uint64_t saved_ = 0;
  std::vector<Failed> failed_;
  // Used by the writing group only.
  platform::FileOps* ops_ = &platform::system_file_ops();
  int fd_ = -1;
  std::uint64_t fd_generation_ = 0;
  // The file's length up to the end of its last line written whole, and whether bytes of a
  // failed write may stand past it (a cut that could not be undone).
  std::uint64_t good_size_ = 0;
  bool torn_ = false;
};

}  // namespace velloran
