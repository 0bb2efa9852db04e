#include "store/list_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "store/download_clean.h"
#include "store/download_read.h"
#include "store/download_write.h"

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

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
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

JournalReplay replay_journal(const std::filesystem::path& data_dir, DownloadList& list) {
  JournalReplay out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec))
    if (const auto generation = generation_of(entry.path()); generation && entry.is_regular_file(ec))
      out.generations.push_back(*generation);
  std::sort(out.generations.begin(), out.generations.end());
  for (const auto generation : out.generations) {
    const auto path = data_dir / (std::string(kJournalFilePrefix) + std::to_string(generation));
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::size_t from = 0;
    while (from < all.size()) {
      const auto end = all.find('\n', from);
      // A line without its end was cut short by a kill inside its append: nobody was told of it.
      if (end == std::string::npos) break;
      if (!apply_line(std::string_view(all).substr(from, end - from), list, out)) {
        journal_log()->warn("{}: a line that cannot be read ends the replay of this file", path.string());
        break;
      }
      ++out.entries;
      from = end + 1;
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

ListJournal::~ListJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path ListJournal::file_of(std::uint64_t generation) const {
  return dir_ / (std::string(kJournalFilePrefix) + std::to_string(generation));
}

void ListJournal::found(const std::vector<std::uint64_t>& generations) {
  std::lock_guard lock(mutex_);
  on_disk_ = generations;
  if (!generations.empty()) generation_ = std::max(generation_, generations.back() + 1);
}

std::uint64_t ListJournal::queue(std::string line, const ListSaves& saves) {
  std::lock_guard lock(mutex_);
  pending_.push_back({generation_, std::move(line)});
  last_reading_ = saves.begun();
  return last_reading_;
}

void ListJournal::commit_all(ListSaves& saves) {
  std::uint64_t after = 0;
  {
    std::lock_guard lock(mutex_);
    after = last_reading_;
  }
  commit(after, saves);
}

void ListJournal::commit(std::uint64_t after, ListSaves& saves) {
  std::unique_lock lock(mutex_);
  while (!saves.written_after(after)) {
    if (writing_) {
      group_ended_.wait(lock);
      continue;
    }
    // Nothing queued and nothing being written: what was queued was written by a group that
    // failed (and was logged), or left out as folded.
    if (pending_.empty()) return;
    writing_ = true;
    std::vector<Line> group;
    group.swap(pending_);
    // Lines of a folded generation are in the list on disk already.
    std::erase_if(group, [&](const Line& l) { return l.generation <= folded_; });
    // Numbered while the queue is locked: every line queued before this number was read is in
    // this group.
    const auto number = saves.begin();
    lock.unlock();
    const bool ok = group.empty() || write_group(group);
    lock.lock();
    writing_ = false;
    healthy_ = ok;
    if (ok) saves.end(number);
    group_ended_.notify_all();
  }
}

bool ListJournal::write_group(const std::vector<Line>& group) {
  // One file per generation; a group may straddle a rotation.
  std::size_t from = 0;
  while (from < group.size()) {
    const auto generation = group[from].generation;
    std::size_t to = from;
    std::string bytes;
    while (to < group.size() && group[to].generation == generation) bytes += group[to++].text;
    if (fd_ < 0 || fd_generation_ != generation) {
      if (fd_ >= 0) ::close(fd_);
      const auto path = file_of(generation);
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        journal_log()->error("cannot open {}: {}", path.string(), std::strerror(errno));
        return false;
      }
      fd_generation_ = generation;
      {
        std::lock_guard lock(mutex_);
        if (std::find(on_disk_.begin(), on_disk_.end(), generation) == on_disk_.end()) on_disk_.push_back(generation);
      }
      // The new file's name must survive a power cut as well as its lines.
      sync_folder(dir_);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
      const auto n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        journal_log()->error("writing {} failed: {}", file_of(generation).string(), std::strerror(errno));
        // A cut line is ignored at replay only at the file's end: start a fresh file.
        ::close(fd_);
        fd_ = -1;
        std::lock_guard lock(mutex_);
        generation_ = std::max(generation_, generation + 1);
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd_) != 0) {
      journal_log()->error("syncing {} failed: {}", file_of(generation).string(), std::strerror(errno));
      return false;
    }
    from = to;
  }
  return true;
}

std::uint64_t ListJournal::rotate() {
  std::lock_guard lock(mutex_);
  return generation_++;
}

void ListJournal::folded(std::uint64_t generation) {
  std::vector<std::uint64_t> gone;
  {
    std::lock_guard lock(mutex_);
    folded_ = std::max(folded_, generation);
    for (const auto g : on_disk_)
      if (g <= generation) gone.push_back(g);
    std::erase_if(on_disk_, [&](std::uint64_t g) { return g <= generation; });
  }
  for (const auto g : gone) {
    std::error_code ec;
    std::filesystem::remove(file_of(g), ec);
  }
}

bool ListJournal::healthy() const {
  std::lock_guard lock(mutex_);
  return healthy_;
}

}  // namespace velloran
