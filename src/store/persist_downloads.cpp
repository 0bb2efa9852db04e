#include "store/store.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "store/download_clean.h"
#include "store/download_write.h"
#include "store/write_atomic.h"

namespace velloran {

void tell_save_failure(Store& store, DataFile file, const std::string& error) {
  bool& told = file == DataFile::Downloads ? store.downloadsSaveFailureTold : store.settingsSaveFailureTold;
  if (told) return;
  told = true;
  const auto name = file == DataFile::Downloads ? kDownloadsFileName : kSettingsFileName;
  auto notice = save_failure_notice(file, store.dataDir / std::string(name), error);
  store.notices.post(std::move(notice.title), std::move(notice.text));
}

void note_save_success(Store& store, DataFile file) {
  (file == DataFile::Downloads ? store.downloadsSaveFailureTold : store.settingsSaveFailureTold) = false;
}

namespace {

// The list's text with the held changes made in the records they change.
void write_list_text(const std::vector<const Download*>& list,
                     const std::unordered_map<std::string, std::vector<HeldChange>>& held, std::string& out) {
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_array();
  for (const Download* d : list) {
    const auto it = held.empty() ? held.end() : held.find(d->id);
    if (it == held.end()) {
      write_download(w, *d);
      continue;
    }
    Download changed = *d;
    for (const auto& change : it->second) (void)change.apply(changed);
    clean_download(changed);
    write_download(w, changed);
  }
  w.end_array();
}

// How many records a full save reads under one hold of the list's read lock: a few milliseconds.
constexpr std::size_t kRecordsPerHold = 2000;

// The save itself, under saveLock.
void save_list(Store& store, platform::FileOps& ops) {
  const auto log = log::get("velloran_lib::store");
  store.dirty = false;
  // Numbered before anything is read: whoever read a lower number after a change finds the
  // change in what this save writes.
  const auto number = store.saves.begin();

  if (store.downloadsFileUnreadable) {
    if (!store.unreadableSaveLogged.exchange(true)) {
      log->error("saving {} failed: {}", kDownloadsFileName,
                 "the file could not be read at start-up, so it is left untouched until the next start");
    }
    return;
  }

  std::string buffer;
  std::uint64_t generation = 0;
  try {
    std::unordered_map<std::string, std::vector<HeldChange>> held;
    ListSnapshot& snapshot = store.saveSnapshot;
    for (bool first = true, more = true; more; first = false) {
      if (!first && store.betweenSaveParts) store.betweenSaveParts();
      // One part of the list under each hold of the read lock (ListSnapshot). The held changes
      // are read with the records of the part, so that a change is either held or in the list.
      const auto list = store.downloads.read();
      if (first) {
        // Before anything is read: a change queued or held after this goes to the next journal
        // file, one before is in what this save writes.
        generation = store.journal.rotate();
        snapshot.begin();
      }
      auto from = snapshot.order.size();
      const auto pass = snapshot.pass;
      more = snapshot.read_some(*list, list.writes(), kRecordsPerHold, store.putBacks);
      if (snapshot.pass != pass) {  // read anew from the first record
        from = 0;
        held.clear();
      }
      const auto now_held = store.held.by_record();
      if (!now_held.empty())
        for (auto i = from; i < snapshot.order.size(); ++i)
          if (const auto it = now_held.find(snapshot.order[i]->id); it != now_held.end()) held[it->first] = it->second;
    }
    snapshot.prune();
    // Growing a multi-megabyte string step by step costs more than writing it; records run
    // to about 1-2 KiB each in the indented layout.
    buffer.reserve(snapshot.order.size() * 2048 + 16);
    write_list_text(snapshot.order, held, buffer);
  } catch (const std::exception& e) {
    log->error("serialising {} failed: {}", kDownloadsFileName, e.what());
    tell_save_failure(store, DataFile::Downloads, e.what());
    store.dirty = true;
    return;
  }

  const FileError result = write_atomic(store.dataDir / std::string(kDownloadsFileName), buffer, ops);
  if (!result.ok()) {
    // Every checkpoint tries again while the folder stays unwritable: the log hears of the
    // first failure, of a change of error, and otherwise once a minute.
    if (store.downloadsSaveFailures.should_log(result.message)) {
      if (const int skipped = store.downloadsSaveFailures.passed_over(); skipped > 0) {
        log->error("saving {} failed: {} ({} more failures since the last report)", kDownloadsFileName,
                   result.message, skipped);
      } else {
        log->error("saving {} failed: {}", kDownloadsFileName, result.message);
      }
    }
    tell_save_failure(store, DataFile::Downloads, result.message);
    // Mark the list again so the next checkpoint retries instead of leaving the file stale.
    store.dirty = true;
    return;
  }
  store.downloadsSaveFailures.succeeded();
  note_save_success(store, DataFile::Downloads);
  // Ended before the journal hears of the fold: a line it then leaves out as folded is one a
  // waiter already finds written.
  store.saves.end(number);
  store.journal.folded(generation, number);
}

}  // namespace

void ListSnapshot::begin() {
  ++pass;
  order.clear();
  repeated.clear();
  cursor_ = 0;
  size_ = 0;
}

bool ListSnapshot::read_some(const DownloadList& list, std::uint64_t writes, std::size_t count,
                             std::uint64_t put_backs) {
  // A change taken back among the records read is in no journal file this save leaves: read it
  // all again.
  if (cursor_ > 0 && put_backs != put_backs_) begin();
  if (cursor_ > 0 && writes != writes_) {
    // The list changed since the last part: go on after the last record read that is still in
    // it. Records keep their order, so it is where the adds at the front have pushed it (or
    // further up, when records before it were removed).
    const auto find = [&](const std::string& id, std::size_t guess) -> std::optional<std::size_t> {
      if (guess < list.size() && list[guess].id == id) return guess;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id) return i;
      return std::nullopt;
    };
    const std::size_t grown = list.size() > size_ ? list.size() - size_ : 0;
    std::optional<std::size_t> at;
    for (std::size_t back = order.size(), tries = 0; back-- > 0 && tries < 8 && !at; ++tries) {
      const auto guess = back + 1 == order.size() ? cursor_ - 1 + grown : list.size();
      if (const auto i = find(order[back]->id, guess)) at = *i + 1;
    }
    if (at) {
      cursor_ = *at;
    } else {
      begin();  // every record tried is gone: read it all again
    }
  }
  const std::size_t end = std::min(list.size(), cursor_ + count);
  order.reserve(list.size());
  for (; cursor_ < end; ++cursor_) {
    const Download& d = list[cursor_];
    auto [it, inserted] = byId.try_emplace(d.id);
    Entry& entry = it->second;
    if (!inserted && entry.pass == pass) {
      repeated.push_back(d);
      order.push_back(&repeated.back());
      continue;
    }
    if (inserted || !(entry.record == d)) entry.record = d;
    entry.pass = pass;
    order.push_back(&entry.record);
  }
  size_ = list.size();
  writes_ = writes;
  put_backs_ = put_backs;
  return cursor_ < list.size();
}

void ListSnapshot::prune() {
  std::erase_if(byId, [&](const auto& kv) { return kv.second.pass != pass; });
}

void persist_downloads(Store& store, platform::FileOps& ops) {
  std::lock_guard save(store.saveLock);
  save_list(store, ops);
}

std::optional<std::size_t> record_position(Store& store, const DownloadList& list, std::string_view id) {
  std::optional<std::size_t> guess;
  {
    std::lock_guard lock(store.placeHint.mutex);
    if (store.placeHint.id == id) guess = store.placeHint.at;
  }
  std::optional<std::size_t> found;
  if (guess) {
    // Each record added before it since moves it one further, each removed one back.
    constexpr std::size_t kAround = 16;
    for (std::size_t step = 0; step <= kAround && !found; ++step) {
      if (*guess + step < list.size() && list[*guess + step].id == id) found = *guess + step;
      else if (step > 0 && step <= *guess && *guess - step < list.size() && list[*guess - step].id == id)
        found = *guess - step;
    }
  }
  if (!found)
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].id == id) {
        found = i;
        break;
      }
  if (found) {
    std::lock_guard lock(store.placeHint.mutex);
    store.placeHint.id = id;
    store.placeHint.at = *found;
  }
  return found;
}

std::optional<std::string> persist_downloads_now(Store& store) {
  auto failure = store.journal.commit_all(store.saves);
  if (failure) store.dirty = true;
  return failure;
}

std::uint64_t journal_record(Store& store, const Download& record) {
  JournalEntry entry;
  entry.record = store.held.made_in(record);
  clean_download(entry.record);
  store.dirty = true;
  return store.journal.queue(journal_line(entry), store.saves);
}

std::uint64_t journal_removal(Store& store, const std::string& id, std::optional<std::string> trash,
                              std::optional<std::string> drop, std::optional<FileIdentity> trash_identity) {
  JournalEntry entry;
  entry.kind = JournalEntry::Kind::remove;
  entry.id = id;
  entry.trash = std::move(trash);
  entry.trashIdentity = trash_identity;
  entry.drop = std::move(drop);
  store.dirty = true;
  return store.journal.queue(journal_line(entry), store.saves);
}

std::optional<std::string> commit_journal(Store& store, std::uint64_t after) {
  auto failure = store.journal.commit(after, store.saves);
  if (failure) store.dirty = true;
  return failure;
}

HeldTicket hold_change(Store& store, std::string id, std::function<bool(Download&)> change) {
  const auto list = store.downloads.read();
  auto ticket = store.held.hold(id, std::move(change), store.saves);
  store.dirty = true;
  for (const auto& d : *list)
    if (d.id == id) ticket.after = journal_record(store, d);
  return ticket;
}

std::optional<Download> make_held_change(
    Store& store, const HeldTicket& ticket,
    const std::function<void(std::uint64_t writes, const Download& before, const Download& after)>& changed) {
  auto list = store.downloads.write();
  const HeldChange change = store.held.take(ticket.serial);
  if (!change.apply) return std::nullopt;
  for (auto& d : *list) {
    if (d.id != change.id) continue;
    std::optional<Download> before;
    if (changed) before = d;
    const bool made = change.apply(d);
    if (made) clean_download(d);
    if (changed) changed(list.writes(), *before, d);
    if (!made) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

}  // namespace velloran
