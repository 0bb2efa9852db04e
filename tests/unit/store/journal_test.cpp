// The list's journal: what a commit returned for is there at the next load, in the order the list
// changed, a torn last line is nobody's change, and a full save folds the journal in without
// losing a line queued while it ran.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "store/download_id.h"
#include "store/list_journal.h"
#include "store/store.h"
#include "unit/store/temp_dir.h"

namespace velloran {
namespace {

Download record(const std::string& name) {
  Download d;
  d.id = new_download_id();
  d.url = "http://127.0.0.1:9/" + name;
  d.dir = "/downloads";
  d.fileName = name;
  d.title = name;
  d.status = DownloadStatus::Paused;
  return d;
}

std::vector<std::string> names_of(const Store& store) {
  std::vector<std::string> out;
  for (const auto& d : *store.downloads.read()) out.push_back(d.fileName);
  return out;
}

std::size_t journal_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().starts_with(kJournalFilePrefix);
  return n;
}

// Adds `d` first in the list and journals it, as an add does.
std::uint64_t add(Store& store, const Download& d) {
  auto list = store.downloads.write();
  list->push_front(d);
  return journal_record(store, d);
}

TEST(ListJournal, CommittedChangesAreThereAtTheNextLoadInTheirOrder) {
  test::TempDir tmp;
  const auto a = record("a.bin");
  const auto b = record("b.bin");
  {
    const auto store = load_store(tmp.path());
    commit_journal(*store, add(*store, a));
    commit_journal(*store, add(*store, b));
    std::uint64_t after = 0;
    {
      auto list = store->downloads.write();
      for (auto& d : *list)
        if (d.id == a.id) {
          d.status = DownloadStatus::Queued;
          after = journal_record(*store, d);
        }
    }
    commit_journal(*store, after);
    {
      auto list = store->downloads.write();
      std::erase_if(*list, [&](const Download& d) { return d.id == b.id; });
      after = journal_removal(*store, b.id, "/downloads/b.bin", std::nullopt);
    }
    commit_journal(*store, after);
    EXPECT_FALSE(std::filesystem::exists(tmp / "downloads.json")) << "no full save was asked for";
  }
  const auto loaded = load_store(tmp.path());
  ASSERT_EQ(names_of(*loaded), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(loaded->downloads.read()->front().status, DownloadStatus::Queued);
  ASSERT_EQ(loaded->unfinishedTrash.size(), 1u);
  EXPECT_EQ(loaded->unfinishedTrash[0].path, "/downloads/b.bin");
  EXPECT_TRUE(loaded->dirty) << "the replayed changes wait for a full save";
}

TEST(ListJournal, ATornLastLineAndARenamedFileAreNobodysChange) {
  test::TempDir tmp;
  const auto a = record("a.bin");
  {
    const auto store = load_store(tmp.path());
    commit_journal(*store, add(*store, a));
    std::uint64_t after = 0;
    {
      auto list = store->downloads.write();
      list->clear();
      after = journal_removal(*store, a.id, "/downloads/a.bin", "/downloads/a.bin.vlpart");
    }
    commit_journal(*store, after);
    // Another download takes the freed name: the removal's file is now its file.
    auto again = record("a.bin");
    commit_journal(*store, add(*store, again));
  }
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with(kJournalFilePrefix)) {
      std::ofstream out(e.path(), std::ios::app | std::ios::binary);
      out << "P {\"id\":\"cut sho";
    }
  const auto loaded = load_store(tmp.path());
  EXPECT_EQ(names_of(*loaded), std::vector<std::string>{"a.bin"});
  EXPECT_TRUE(loaded->unfinishedTrash.empty());
  EXPECT_TRUE(loaded->unfinishedDrops.empty());
}

TEST(ListJournal, AHeldChangeIsWrittenWithItsRecordBeforeItIsMade) {
  test::TempDir tmp;
  const auto a = record("a.bin");
  {
    const auto store = load_store(tmp.path());
    commit_journal(*store, add(*store, a));
    const auto ticket = hold_change(*store, a.id, [](Download& d) {
      d.status = DownloadStatus::Completed;
      return true;
    });
    commit_journal(*store, ticket.after);
    EXPECT_EQ(store->downloads.read()->front().status, DownloadStatus::Paused) << "not made before it is written";
  }
  const auto loaded = load_store(tmp.path());
  ASSERT_EQ(loaded->downloads.read()->size(), 1u);
  EXPECT_EQ(loaded->downloads.read()->front().status, DownloadStatus::Completed);
}

TEST(ListJournal, AFullSaveFoldsTheJournalAndKeepsWhatCameDuringIt) {
  test::TempDir tmp;
  {
    const auto store = load_store(tmp.path());
    for (int i = 0; i < 3000; ++i) (void)add(*store, record("filler-" + std::to_string(i)));
    persist_downloads(*store);
    commit_journal(*store, add(*store, record("before.bin")));
    ASSERT_EQ(journal_files(tmp.path()), 1u);
    // Adds committed while a full save runs, each on its own: none may be lost when the save
    // deletes the journal it folded.
    std::thread saver([&] { persist_downloads(*store); });
    for (int i = 0; i < 50; ++i) commit_journal(*store, add(*store, record("during-" + std::to_string(i))));
    saver.join();
  }
  const auto loaded = load_store(tmp.path());
  const auto names = names_of(*loaded);
  EXPECT_EQ(names.size(), 3000u + 1 + 50);
  EXPECT_NE(std::find(names.begin(), names.end(), "before.bin"), names.end());
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(std::find(names.begin(), names.end(), "during-" + std::to_string(i)), names.end()) << i;
  persist_downloads(*loaded);
  EXPECT_EQ(journal_files(tmp.path()), 0u) << "a full save leaves no journal behind";
}

TEST(ListJournal, CommitsOfManyThreadsAreAllOnDiskWhenEachReturns) {
  test::TempDir tmp;
  const auto store = load_store(tmp.path());
  std::vector<std::thread> threads;
  std::atomic<int> checked{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto d = record("t" + std::to_string(t) + "-" + std::to_string(i));
        commit_journal(*store, add(*store, d));
        // Read back from the disk as a restart would.
        DownloadList replayed;
        (void)replay_journal(tmp.path(), replayed);
        if (std::any_of(replayed.begin(), replayed.end(), [&](const Download& r) { return r.id == d.id; })) ++checked;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), 160);
}

}  // namespace
}  // namespace velloran
