#include "store/list_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "store/download_clean.h"
#include "store/download_read.h"
#include "store/download_write.h"
#include "store/write_atomic.h"

namespace velloran {

namespace {

const auto& journal_log() {
  static const auto log = log::get("velloran_lib::store");
  return log;
}

// "P " and a record, or "R " and an object naming the removed record and its files.
constexpr std::string_view kPut = "P ";
constexpr std::string_view kRemove = "R ";

std::optional<std::uint64_t> generation_of(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  if (!name.starts_with(kJournalFilePrefix)) return std::nullopt;
  const auto digits = std::string_view(name).substr(kJournalFilePrefix.size());
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// `path` with ".<word>-<ms>" appended (the clock as a damaged list's copy reads it): a name of no
// generation, so never replayed or folded.
std::filesystem::path aside_path(const std::filesystem::path& path, std::string_view word) {
  const auto stamp = corrupt_copy_path(path).extension().string();  // ".corrupt-<ms>"
  auto out = path;
  out += "." + std::string(word) + stamp.substr(stamp.find('-'));
  return out;
}

// What write_lines gives as its lines' start when no file keeps them (a fold holds them).
constexpr std::uint64_t kNothingKept = ~std::uint64_t{0};
bool kept_nothing(std::uint64_t& start) {
  start = kNothingKept;
  return true;
}

// Applies one line; false when it cannot be read (a torn end).
bool apply_line(std::string_view line, DownloadList& list, JournalReplay& out) {
  if (line.starts_with(kPut)) {
    auto read = deserialize_download(line.substr(kPut.size()));
    if (!read.ok()) return false;
    Download record = std::move(read).value();
    clean_download(record);
    const auto it = std::find_if(list.begin(), list.end(), [&](const Download& d) { return d.id == record.id; });
    if (it != list.end()) *it = std::move(record);
    else list.push_front(std::move(record));
    return true;
  }
  if (line.starts_with(kRemove)) {
    const auto value = nlohmann::json::parse(line.substr(kRemove.size()), nullptr, false);
    if (!value.is_object() || !value.contains("id") || !value["id"].is_string()) return false;
    const auto id = value["id"].get<std::string>();
    std::erase_if(list, [&](const Download& d) { return d.id == id; });
    if (value.contains("trash") && value["trash"].is_string()) {
      RemovedFile file{value["trash"].get<std::string>(), std::nullopt};
      if (const auto it = value.find("file"); it != value.end() && it->is_object()) {
        const auto number = [&](const char* key) -> std::optional<nlohmann::json> {
          const auto at = it->find(key);
          if (at == it->end() || !at->is_number_integer()) return std::nullopt;
          return *at;
        };
        const auto dev = number("dev"), ino = number("ino"), size = number("size"), ctime = number("ctime");
        if (dev && ino && size && ctime)
          file.identity = FileIdentity{dev->get<std::uint64_t>(), ino->get<std::uint64_t>(), size->get<std::uint64_t>(),
                                       ctime->get<std::int64_t>()};
      }
      out.trash.push_back(std::move(file));
    }
    if (value.contains("drop") && value["drop"].is_string()) out.drop.emplace_back(value["drop"].get<std::string>());
    return true;
  }
  return false;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::string journal_line(const JournalEntry& entry) {
  std::string out;
  if (entry.kind == JournalEntry::Kind::put) {
    out = kPut;
    serialize_download(entry.record, out);
  } else {
    nlohmann::json value{{"id", entry.id}};
    if (entry.trash) value["trash"] = *entry.trash;
    if (entry.trashIdentity)
      value["file"] = {{"dev", entry.trashIdentity->device},
                       {"ino", entry.trashIdentity->inode},
                       {"size", entry.trashIdentity->size},
                       {"ctime", entry.trashIdentity->changed_ns}};
    if (entry.drop) value["drop"] = *entry.drop;
    out = kRemove;
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out.push_back('\n');
  return out;
}

std::vector<std::uint64_t> journal_generations(const std::filesystem::path& data_dir) {
  std::vector<std::uint64_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec))
    if (const auto generation = generation_of(entry.path())) out.push_back(*generation);
  std::sort(out.begin(), out.end());
  return out;
}

JournalReplay replay_journal(const std::filesystem::path& data_dir, DownloadList& list, platform::FileOps& ops) {
  JournalReplay out;
  for (const auto generation : journal_generations(data_dir)) {
    const auto path = data_dir / (std::string(kJournalFilePrefix) + std::to_string(generation));
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(path, ec).type();
    if (ec && type != std::filesystem::file_type::not_found) continue;
    // Only a plain file is ours: a folder or a link of that name (one that leads out of the data
    // folder, or nowhere) is never read, written or deleted, only moved out of the way.
    platform::ReadOutcome read;
    if (type == std::filesystem::file_type::regular) {
      read = ops.read_file(path);
      if (read.state == platform::ReadOutcome::State::Absent) continue;
    } else {
      read.state = platform::ReadOutcome::State::Failed;
      read.error = type == std::filesystem::file_type::directory
                       ? std::make_error_code(std::errc::is_a_directory)
                       : platform::make_error_code(platform::ReadRefusal::NotRegularFile);
    }
    if (read.state == platform::ReadOutcome::State::Failed) {
      JournalTrouble trouble{path, 0, read.error, std::nullopt};
      const auto aside = aside_path(path, "unreadable");
      if (!ops.rename(path, aside)) trouble.kept = aside;
      else out.kept.push_back(generation);
      journal_log()->error("{} cannot be read ({}); {}", path.string(), read.error.message(),
                           trouble.kept ? "moved to " + aside.string() : std::string("left where it is"));
      out.troubles.push_back(std::move(trouble));
      continue;
    }
    out.generations.push_back(generation);
    const std::string& all = read.content;
    std::size_t skipped = 0;
    std::size_t from = 0;
    while (from < all.size()) {
      const auto end = all.find('\n', from);
      // A line without its end was cut short by a kill inside its append: nobody was told of it.
      if (end == std::string::npos) break;
      const auto line = std::string_view(all).substr(from, end - from);
      from = end + 1;
      if (line.empty()) continue;
      if (!apply_line(line, list, out)) {
        ++skipped;
        continue;
      }
      ++out.entries;
    }
    if (skipped > 0) {
      JournalTrouble trouble{path, skipped, {}, std::nullopt};
      const auto copy = aside_path(path, "corrupt");
      if (!ops.copy(path, copy)) trouble.kept = copy;
      journal_log()->error("{}: {} lines that cannot be read were skipped; {}", path.string(), skipped,
                           trouble.kept ? "a copy is kept as " + copy.string() : std::string("no copy could be kept"));
      out.troubles.push_back(std::move(trouble));
    }
  }
  // A removal's file the list names again belongs to the record that now has the name.
  const auto named = [&](const std::filesystem::path& p) {
    return std::any_of(list.begin(), list.end(), [&](const Download& d) {
      const auto target = std::filesystem::path(d.dir) / d.fileName;
      return target == p || std::filesystem::path(target.string() + ".vlpart") == p;
    });
  };
  std::erase_if(out.trash, [&](const RemovedFile& f) { return named(f.path); });
  std::erase_if(out.drop, named);
  return out;
}

ListJournal::~ListJournal() { close_file(); }

std::filesystem::path ListJournal::file_of(std::uint64_t generation) const {
  return dir_ / (std::string(kJournalFilePrefix) + std::to_string(generation));
}

void ListJournal::found(const std::vector<std::uint64_t>& replayed, const std::vector<std::uint64_t>& kept) {
  std::lock_guard lock(mutex_);
  on_disk_ = replayed;
  for (const auto* found : {&replayed, &kept})
    if (!found->empty()) generation_ = std::max(generation_, *std::max_element(found->begin(), found->end()) + 1);
}

std::uint64_t ListJournal::queue(std::string line, const ListSaves& saves) {
  std::lock_guard lock(mutex_);
  pending_.push_back({generation_, std::move(line)});
  last_reading_ = saves.begun();
  return last_reading_;
}

std::optional<std::string> ListJournal::commit_all(ListSaves& saves) {
  std::uint64_t after = 0;
  {
    std::lock_guard lock(mutex_);
    after = last_reading_;
  }
  return commit(after, saves);
}

std::optional<std::string> ListJournal::failure_of(std::uint64_t after) const {
  // A full save numbered above the reading holds the change, whatever became of its line.
  if (after < saved_) return std::nullopt;
  for (const auto& f : failed_)
    if (after >= f.from && after < f.to) return f.error;
  return std::nullopt;
}

std::optional<std::string> ListJournal::commit(std::uint64_t after, ListSaves& saves) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Asked first: a later group that succeeded holds none of a failed group's lines.
    if (auto failure = failure_of(after)) return failure;
    if (saves.written_after(after)) return std::nullopt;
    if (writing_) {
      group_ended_.wait(lock);
      continue;
    }
    // Nothing queued and nothing being written: nothing was queued with this reading, or it was
    // left out as folded (the full save that folded it holds it).
    if (pending_.empty()) return std::nullopt;
    writing_ = true;
    std::vector<Line> group;
    group.swap(pending_);
    // Lines of a folded generation are in the list on disk already.
    std::erase_if(group, [&](const Line& l) { return l.generation <= folded_; });
    // Numbered while the queue is locked: every line queued before this number was read is in
    // this group, and every line in it was queued with a reading from the last group's number on.
    const auto number = saves.begin();
    const auto from = std::exchange(last_group_, number);
    lock.unlock();
    std::string error;
    const bool ok = group.empty() || write_group(group, error);
    lock.lock();
    writing_ = false;
    if (ok) {
      saves.end(number);
    } else if (!failed_.empty() && failed_.back().to == from) {
      failed_.back().to = number;
    } else {
      failed_.push_back({from, number, std::move(error)});
    }
    group_ended_.notify_all();
  }
}

void ListJournal::close_file() {
  // Left for good: a failed write's bytes that could not be cut before get one more try, so
  // that none of its whole lines stays in the file.
  if (fd_ >= 0 && torn_ && !ops_->truncate(fd_, good_size_)) (void)ops_->sync(fd_);
  if (fd_ >= 0) (void)ops_->close(fd_);
  fd_ = -1;
  fd_generation_ = 0;
  torn_ = false;
}

bool ListJournal::write_group(const std::vector<Line>& group, std::string& error) {
  // One file per generation; a group may straddle a rotation.
  // Where each file's lines of this group begin, to take them out again should a later file's
  // write fail: the group fails whole.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> written;
  std::size_t from = 0;
  while (from < group.size()) {
    const auto generation = group[from].generation;
    std::string bytes;
    while (from < group.size() && group[from].generation == generation) bytes += group[from++].text;
    std::uint64_t start = 0;
    if (write_lines(generation, std::move(bytes), error, start)) {
      written.emplace_back(generation, start);
      continue;
    }
    for (const auto& [earlier, at] : written) {
      if (at == kNothingKept || !ops_->exists(file_of(earlier))) continue;
      std::error_code ec;
      const int fd = ops_->open_for_append(file_of(earlier), ec);
      if (fd < 0) continue;
      if (!ops_->truncate(fd, at)) (void)ops_->sync(fd);
      (void)ops_->close(fd);
    }
    return false;
  }
  return true;
}

bool ListJournal::write_lines(std::uint64_t generation, std::string bytes, std::string& error, std::uint64_t& start) {
  const auto path = file_of(generation);
  const auto fail = [&](std::string_view step, const std::error_code& ec) {
    error = std::string(step) + " " + path.filename().string() + ": " + ec.message();
    journal_log()->error("{} failed: {}", std::string(step) + " " + path.string(), ec.message());
    return false;
  };
  {
    // A full save that folded this generation since the group was taken holds its lines: the
    // file is not made again for them.
    std::lock_guard lock(mutex_);
    if (generation <= folded_) return kept_nothing(start);
    if (std::find(on_disk_.begin(), on_disk_.end(), generation) == on_disk_.end()) on_disk_.push_back(generation);
  }
  if (fd_ < 0 || fd_generation_ != generation) {
    close_file();
    std::error_code ec;
    fd_ = ops_->open_for_append(path, ec);
    if (fd_ < 0) return fail("opening", ec);
    if (const auto size_ec = ops_->size(fd_, good_size_)) {
      close_file();
      return fail("reading the length of", size_ec);
    }
    fd_generation_ = generation;
    // The new file's name must survive a power cut as well as its lines.
    (void)ops_->sync_dir(dir_);
  }
  // Bytes of an earlier write that failed and could not be cut off: cut them now, or end them
  // with a line break, so that they stay a line of their own which a replay skips and the lines
  // below are read whole.
  if (torn_) {
    if (!ops_->truncate(fd_, good_size_) && !ops_->sync(fd_)) {
      torn_ = false;
    } else {
      std::uint64_t now = 0;
      if (const auto size_ec = ops_->size(fd_, now)) return fail("reading the length of", size_ec);
      good_size_ = now;
      bytes.insert(bytes.begin(), '\n');
    }
  }
  const auto undo = [&](std::string_view step, const std::error_code& ec) {
    // The group fails whole: none of its lines may stay in the file for a replay to find, nor
    // stand before the next group's lines as one unreadable line with its first.
    torn_ = ops_->truncate(fd_, good_size_) || ops_->sync(fd_);
    return fail(step, ec);
  };
  start = good_size_;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ops_->write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo("writing", std::error_code(errno, std::generic_category()));
    if (n == 0) return undo("writing", std::make_error_code(std::errc::io_error));
    written += static_cast<std::size_t>(n);
  }
  // What a failed flush left on the device is unknown: the lines are not taken as written.
  if (const auto ec = ops_->sync(fd_)) return undo("syncing", ec);
  good_size_ += bytes.size();
  bool gone = false;
  {
    std::lock_guard lock(mutex_);
    gone = generation <= folded_;
  }
  // Folded while these lines were written: the file folded() deleted, or one it missed, holds
  // only what the list on disk holds.
  if (gone) {
    close_file();
    (void)ops_->remove(path);
    return kept_nothing(start);
  }
  return true;
}

std::uint64_t ListJournal::rotate() {
  std::lock_guard lock(mutex_);
  return generation_++;
}

void ListJournal::folded(std::uint64_t generation, std::uint64_t number) {
  std::vector<std::uint64_t> gone;
  {
    std::lock_guard lock(mutex_);
    folded_ = std::max(folded_, generation);
    saved_ = std::max(saved_, number);
    std::erase_if(failed_, [&](const Failed& f) { return f.to <= saved_; });
    for (const auto g : on_disk_)
      if (g <= generation) gone.push_back(g);
    std::erase_if(on_disk_, [&](std::uint64_t g) { return g <= generation; });
  }
  for (const auto g : gone) {
    std::error_code ec;
    std::filesystem::remove(file_of(g), ec);
  }
}

}  // namespace velloran
