// The list's journal: what a commit returned for is there at the next load, in the order the list
// changed, a torn last line is nobody's change, and a full save folds the journal in without
// losing a line queued while it ran.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "store/download_id.h"
#include "store/list_journal.h"
#include "store/store.h"
#include "unit/store/faulty_ops.h"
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

std::vector<std::filesystem::path> journal_names(const std::filesystem::path& dir, std::string_view containing = {}) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(kJournalFilePrefix) && name.find(containing) != std::string::npos) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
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

// A whole record that lacks only its line end was cut short by a kill before its last byte: its
// commit never returned, so nobody was told of it.
TEST(ListJournal, AWholeRecordWithoutItsLineEndIsNotApplied) {
  test::TempDir tmp;
  const auto a = record("a.bin");
  {
    const auto store = load_store(tmp.path());
    commit_journal(*store, add(*store, a));
  }
  JournalEntry entry;
  entry.record = record("torn.bin");
  auto line = journal_line(entry);
  line.pop_back();
  {
    std::ofstream out(journal_names(tmp.path()).front(), std::ios::app | std::ios::binary);
    out << line;
  }
  const auto loaded = load_store(tmp.path());
  EXPECT_EQ(names_of(*loaded), std::vector<std::string>{"a.bin"});
  EXPECT_TRUE(loaded->notices.all().empty()) << "a kill inside an append is no damage";
}

// A line that cannot be read within a file (garbage, a line cut short) is skipped and every line
// after it applied; the damaged file is kept aside, the user told, and the next full save folds
// what was read.
TEST(ListJournal, ADamagedLineIsSkippedTheRestReadAndTheFileKeptAside) {
  for (const std::string& bad : {std::string("#\x01 not a line of ours"), std::string("P {\"id\":\"cut sho")}) {
    SCOPED_TRACE(bad);
    test::TempDir tmp;
    const auto a = record("a.bin");
    const auto b = record("b.bin");
    const auto c = record("c.bin");
    {
      const auto store = load_store(tmp.path());
      for (const auto& d : {a, b, c}) commit_journal(*store, add(*store, d));
      std::uint64_t after = 0;
      {
        auto list = store->downloads.write();
        std::erase_if(*list, [&](const Download& d) { return d.id == a.id; });
        after = journal_removal(*store, a.id, std::nullopt, std::nullopt);
      }
      commit_journal(*store, after);
    }
    const auto file = journal_names(tmp.path()).front();
    auto text = test::read_file(file);
    const auto first_end = text.find('\n') + 1;
    text.insert(first_end, bad + "\n");
    test::write_file(file, text);

    const auto loaded = load_store(tmp.path());
    EXPECT_EQ(names_of(*loaded), (std::vector<std::string>{"c.bin", "b.bin"})) << "the lines after it are applied";
    const auto copies = journal_names(tmp.path(), ".corrupt-");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies.front()), text);
    const auto notices = loaded->notices.all();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].text.find(copies.front().string()), std::string::npos) << notices[0].text;
    persist_downloads(*loaded);
    EXPECT_FALSE(std::filesystem::exists(file)) << "folded like any other";
    EXPECT_TRUE(std::filesystem::exists(copies.front()));
    EXPECT_EQ(names_of(*load_store(tmp.path())), (std::vector<std::string>{"c.bin", "b.bin"}));
  }
}

// What stands at a journal's name but cannot be read is never replayed, written through or
// deleted: it is moved aside and the user told, and this run writes its journal past it.
TEST(ListJournal, AJournalNameThatCannotBeReadIsMovedAsideAndWrittenPast) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside, test::FaultyOps&)> make;
  };
  const Case cases[] = {
      {"folder", [](const auto& at, const auto&, auto&) { std::filesystem::create_directory(at); }},
      {"dangling link out of the folder",
       [](const auto& at, const auto& outside, auto&) { std::filesystem::create_symlink(outside, at); }},
      {"link to a file out of the folder",
       [](const auto& at, const auto& outside, auto&) {
         test::write_file(outside, "");
         std::filesystem::create_symlink(outside, at);
       }},
      {"file that cannot be read",
       [](const auto& at, const auto&, auto& ops) {
         test::write_file(at, "P {}\n");
         ops.unreadable = at;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::TempDir elsewhere;
    const auto data = tmp / "data";
    std::filesystem::create_directory(data);
    const auto at = data / "downloads.journal.1";
    const auto outside = elsewhere / "target";
    test::FaultyOps ops;
    c.make(at, outside, ops);
    const auto outside_before = std::filesystem::exists(outside) ? std::optional(test::read_file(outside)) : std::nullopt;
    const auto a = record("a.bin");
    {
      const auto store = load_store(data, ops);
      ASSERT_EQ(store->notices.all().size(), 1u);
      EXPECT_NE(store->notices.all()[0].text.find("downloads.journal.1"), std::string::npos);
      EXPECT_EQ(commit_journal(*store, add(*store, a)), std::nullopt);
      persist_downloads(*store);
      EXPECT_EQ(commit_journal(*store, add(*store, record("b.bin"))), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at)));
    ASSERT_EQ(journal_names(data, ".unreadable-").size(), 1u) << "kept aside, a checkpoint never deletes it";
    if (outside_before) EXPECT_EQ(test::read_file(outside), *outside_before) << "never written through a link";
    else EXPECT_FALSE(std::filesystem::exists(outside)) << "never written through a link";
    EXPECT_EQ(names_of(*load_store(data)), (std::vector<std::string>{"b.bin", "a.bin"}));
  }
}

// A group whose write fails is answered with the failure and leaves its file as it was: the
// next group's lines are read whole at the next load, and the failed line never comes back,
// however the write failed.
TEST(ListJournal, AFailedWriteIsAnsweredAsFailedAndLeavesNothingOfItsLines) {
  struct Case {
    const char* name;
    test::FaultyOps::Step step;
    bool truncate_fails;
  };
  const Case cases[] = {
      {"cut short, then no room", test::FaultyOps::Step::Write, false},
      {"a write that takes nothing", test::FaultyOps::Step::WriteAcceptsNothing, false},
      {"the sync fails", test::FaultyOps::Step::Sync, false},
      {"cut short, and the cut cannot be undone", test::FaultyOps::Step::Write, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::FaultyOps ops;
    const auto a = record("a.bin");
    // A record long enough that its line takes several writes.
    auto b = record("b.bin");
    b.description = std::string(3000, 'b');
    const auto c_record = record("c.bin");
    {
      const auto store = load_store(tmp.path());
      store->journal.use_file_ops(ops);
      ASSERT_EQ(commit_journal(*store, add(*store, a)), std::nullopt);
      const auto file = journal_names(tmp.path()).front();
      const auto before = test::read_file(file);
      ops.fail = c.step;
      ops.truncate_fails = c.truncate_fails;
      const auto after_b = add(*store, b);
      const auto failure = commit_journal(*store, after_b);
      ASSERT_TRUE(failure.has_value());
      EXPECT_NE(failure->find("downloads.journal.1"), std::string::npos) << *failure;
      EXPECT_TRUE(store->dirty);
      if (!c.truncate_fails) {
        EXPECT_EQ(test::read_file(file), before);
      }
      ops.fail = test::FaultyOps::Step::None;
      EXPECT_EQ(commit_journal(*store, add(*store, c_record)), std::nullopt);
      EXPECT_TRUE(commit_journal(*store, after_b).has_value()) << "a later group does not hold the failed line";
    }
    const auto loaded = load_store(tmp.path());
    EXPECT_EQ(names_of(*loaded), (std::vector<std::string>{"c.bin", "a.bin"}));
  }
}

// A group that holds lines of two generations (a full save began between them) and fails in
// the second file takes its lines out of the first as well: none of its changes comes back.
TEST(ListJournal, AGroupAcrossTwoFilesThatFailsInTheSecondLeavesTheFirstAsItWas) {
  test::TempDir tmp;
  test::FaultyOps ops;
  const auto store = load_store(tmp.path());
  store->journal.use_file_ops(ops);
  ASSERT_EQ(commit_journal(*store, add(*store, record("a.bin"))), std::nullopt);
  const auto first = journal_names(tmp.path()).front();
  const auto before = test::read_file(first);
  (void)add(*store, record("b.bin"));
  (void)store->journal.rotate();
  const auto after = add(*store, record("c.bin"));
  ops.before_append_open = [&](const std::filesystem::path&) { ops.fail = test::FaultyOps::Step::Write; };
  EXPECT_TRUE(commit_journal(*store, after).has_value());
  EXPECT_EQ(test::read_file(first), before);
  EXPECT_EQ(names_of(*load_store(tmp.path())), std::vector<std::string>{"a.bin"});
}

// A full save that folds a generation while a group is about to open its file: the file is not
// made again with lines the list on disk already holds, which a restart would replay over it.
TEST(ListJournal, AFoldBeforeTheGroupOpensItsFileLeavesNoStaleLines) {
  test::TempDir tmp;
  test::FaultyOps ops;
  const auto a = record("a.bin");
  const auto store = load_store(tmp.path());
  store->journal.use_file_ops(ops);
  bool once = false;
  ops.before_append_open = [&](const std::filesystem::path&) {
    if (std::exchange(once, true)) return;
    // Meanwhile the record is removed, and a full save writes the list without it.
    {
      auto list = store->downloads.write();
      list->clear();
      (void)journal_removal(*store, a.id, std::nullopt, std::nullopt);
    }
    persist_downloads(*store);
  };
  EXPECT_EQ(commit_journal(*store, add(*store, a)), std::nullopt);
  EXPECT_TRUE(journal_names(tmp.path()).empty());
  EXPECT_TRUE(names_of(*load_store(tmp.path())).empty()) << "the removal stays";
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
