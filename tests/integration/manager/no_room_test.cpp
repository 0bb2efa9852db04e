// A disk without room for the list's journal: every command whose change cannot be written says
// so, announces nothing and leaves the list as the disk holds it, so that what a restart (or a
// kill at that moment) finds is what the user was told.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "manager/torrent.h"
#include "manager_fixture.h"
#include "store/download_id.h"
#include "support/need_tool.h"
#include "torrent_peers.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

// Every file this process writes is limited to `bytes` from construction to destruction: a
// write past it is cut short there, and the next one fails (EFBIG), as on a disk that fills.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  sighandler_t old_handler_{};
};

// The journal's first sync fails (an I/O error), after `before_sync` has run at that moment.
class FailingSync final : public platform::FileOps {
 public:
  std::function<void()> before_sync;
  std::error_code sync(int fd) override {
    if (auto hook = std::exchange(before_sync, nullptr)) {
      hook();
      return std::make_error_code(std::errc::io_error);
    }
    return FileOps::sync(fd);
  }
};

class NoRoomTest : public ManagerFixture {
 protected:
  AddResult add_paused(const std::string& path) {
    AddRequest req;
    req.url = server.url(path);
    req.startPaused = true;
    return add_request(*manager, std::move(req));
  }

  std::vector<std::string> event_names() {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  std::filesystem::path journal_file() {
    for (const auto& e : std::filesystem::directory_iterator(data))
      if (e.path().filename().string().starts_with(kJournalFilePrefix)) return e.path();
    return {};
  }

  static std::map<std::string, std::string> descriptions(const nlohmann::json& list) {
    std::map<std::string, std::string> out;
    for (const auto& d : list) out[d["id"].get<std::string>()] = d.value("description", "");
    return out;
  }
};

}  // namespace

// The journal's file may not grow by a byte, or only by half a line (a write cut short, the next
// one refused): an add, an edit, a resume, a removal and a removal with its file are each
// answered with the failure and not announced, the finished file stays where it is, and the disk
// (read as the next start reads it) holds the list as it was. Once there is room again, the next
// change is written whole behind what was there and read back.
TEST_F(NoRoomTest, AChangeThatCannotBeWrittenIsAnsweredAsSuchAndNotMade) {
  start_manager();
  // No byte more, or too few for the shortest line: each write is cut short and the next refused.
  for (const std::size_t room : {std::size_t{0}, std::size_t{60}}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    const auto kept = add_paused("/kept-" + std::to_string(room) + ".bin");
    const auto finished = add_paused("/finished-" + std::to_string(room) + ".bin");
    ASSERT_TRUE(kept.download && finished.download);
    ASSERT_TRUE(set_download_status(*manager, finished.download->id, DownloadStatus::Completed, std::nullopt));
    const auto finished_file = downloads / finished.download->fileName;
    std::ofstream(finished_file) << "the finished file";
    const auto before = downloads_json();
    const auto told_before = event_names();
    const auto records_before = manager->store->downloads.read()->size();
    const auto journal = journal_file();
    ASSERT_FALSE(journal.empty());

    std::vector<std::string> answers;
    {
      const FileSizeLimit limit(std::filesystem::file_size(journal) + room);
      const auto added = add_paused("/new.bin");
      EXPECT_FALSE(added.download);
      answers.push_back(added.error);
      std::string not_saved;
      EXPECT_FALSE(update_and_announce(
          *manager, kept.download->id, [](Download& d) { d.description = "edited"; }, &not_saved));
      answers.push_back(not_saved);
      answers.push_back(resume_download(*manager, kept.download->id).value_or(""));
      answers.push_back(run(remove_download(manager, kept.download->id, false)).value_or(""));
      answers.push_back(run(remove_download(manager, finished.download->id, true)).value_or(""));
    }
    for (const auto& answer : answers) {
      EXPECT_NE(answer.find("could not be saved"), std::string::npos) << answer;
      EXPECT_NE(answer.find(journal.filename().string()), std::string::npos) << answer;
    }
    EXPECT_EQ(event_names(), told_before) << "nothing of a change that was not written is announced";
    EXPECT_TRUE(std::filesystem::exists(finished_file)) << "a removal that was not written touches no file";
    // Both changes are at the list's front.
    const auto on_disk = downloads_json();
    ASSERT_FALSE(on_disk.empty());
    EXPECT_TRUE(on_disk == before) << "a restart finds what the user was told, not " << on_disk.size()
                                   << " records, the first " << on_disk[0].value("fileName", "")
                                   << " described as \"" << on_disk[0].value("description", "") << '"';
    // The list in memory is what the disk holds.
    EXPECT_EQ(manager->store->downloads.read()->size(), records_before);
    const auto now_kept = record(kept.download->id);
    const auto now_finished = record(finished.download->id);
    ASSERT_TRUE(now_kept && now_finished);
    EXPECT_EQ(now_kept->status, DownloadStatus::Paused);
    EXPECT_EQ(now_kept->description, "");
    EXPECT_EQ(now_finished->status, DownloadStatus::Completed);

    // Room again: the next change follows the lines that were there, and the next start reads it.
    const auto later = add_paused("/later-" + std::to_string(room) + ".bin");
    ASSERT_TRUE(later.download) << later.error;
    const auto after = downloads_json();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after[0]["id"], later.download->id);
    EXPECT_EQ(descriptions(after)[kept.download->id], "");
  }
}

// A torrent fetched from a real seed and removed with its files while the journal has no room:
// the removal is answered with the failure, and the torrent is where it was, its record in the
// list, its torrent in the session, its files and its .torrent copy on disk. Once there is room,
// the same removal takes them all.
TEST_F(NoRoomTest, ATorrentRemovalThatCannotBeWrittenLeavesTheTorrentAndItsFiles) {
  TinyTracker tracker;
  PeerSession seeder;
  TorrentRecipe recipe{"kept", {{"a.bin", 256 * 1024, 3}, {"b.bin", 64 * 1024, 4}}};
  recipe.v1_only = true;
  recipe.trackers = {tracker.announce_url()};
  const auto made = make_torrent(root / "seed", recipe);
  seeder.add(made, root / "seed");
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  torrent_times.poll = 50ms;
  start_manager();
  std::filesystem::create_directories(manager->torrentsDir);
  const auto copy = manager->torrentsDir / "00112233445566778899aabbccddeeff.torrent";
  std::ofstream(copy, std::ios::binary) << made.bytes;
  AddRequest req;
  req.url = "torrent-file:" + copy.string();
  const auto added = add_request(*manager, std::move(req));
  ASSERT_TRUE(added.download) << added.error;
  const auto id = added.download->id;
  ASSERT_TRUE(wait_status(id, DownloadStatus::Completed, 60s)) << record(id)->error.value_or("");
  ASSERT_TRUE(wait_no_jobs());
  const auto folder = std::filesystem::path(record(id)->dir) / record(id)->fileName;
  ASSERT_EQ(sha256_file(folder / "a.bin"), made.sha256.at("a.bin"));
  const auto session = started_torrent_session(*manager);
  ASSERT_TRUE(session && session->stats(made.info_hash, torrent::kWithoutFiles));
  const auto told_before = event_names();

  std::optional<std::string> refused;
  {
    // No file grows by a byte, the journal's included.
    const FileSizeLimit limit(0);
    refused = run(remove_download(manager, id, true));
  }
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("could not be saved"), std::string::npos) << *refused;
  EXPECT_EQ(event_names(), told_before) << "a removal that was not written is not announced";
  ASSERT_TRUE(record(id)) << "the record is back where it stood";
  EXPECT_EQ(record(id)->status, DownloadStatus::Completed);
  EXPECT_TRUE(session->stats(made.info_hash, torrent::kWithoutFiles)) << "the session still holds the torrent";
  EXPECT_EQ(sha256_file(folder / "a.bin"), made.sha256.at("a.bin")) << "its files are where they were";
  EXPECT_EQ(sha256_file(folder / "b.bin"), made.sha256.at("b.bin"));
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(downloads_json().size(), 1u) << "a restart finds it too";

  EXPECT_EQ(run(remove_download(manager, id, true)), std::nullopt);
  EXPECT_FALSE(record(id));
  EXPECT_TRUE(wait_event(id, "download:removed"));
  EXPECT_FALSE(session->stats(made.info_hash, torrent::kWithoutFiles));
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(folder / "a.bin"); })) << "its files go with it";
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(downloads_json().empty());
  run(stop_torrent_session(manager));
}

// With duplicates skipped, a second add of a link comes while the first add's commit is being
// written, and that commit fails: the second is not answered with the first's record, which never
// reached the disk and leaves the list, but adds the link itself.
TEST_F(NoRoomTest, ASkippedDuplicateIsNeverARecordWhoseAddWasNotWritten) {
  start_manager([](Settings& s) { s.onDuplicate = "skip"; });
  FailingSync ops;
  manager->store->journal.use_file_ops(ops);
  struct Restore {
    Store& store;
    ~Restore() { store.journal.use_file_ops(platform::system_file_ops()); }
  } restore{*manager->store};
  AddResult second;
  std::thread other;
  ops.before_sync = [&] {
    other = std::thread([&] { second = add_paused("/same.bin"); });
    // Long enough for the second add to find the first one's record in the list.
    std::this_thread::sleep_for(300ms);
  };
  const auto first = add_paused("/same.bin");
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_FALSE(first.download);
  EXPECT_NE(first.error.find("could not be saved"), std::string::npos) << first.error;
  ASSERT_TRUE(second.download) << second.error;
  EXPECT_TRUE(record(second.download->id)) << "the record answered is in the list";
  const auto on_disk = downloads_json();
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0]["id"], second.download->id) << "and on disk";
}

// A small file system nearly full: the checkpoint's full save finds no room and takes away what
// it wrote, so the journal's commits still fit and an add answered as added survives. Needs a
// tmpfs of its own (root).
TEST_F(NoRoomTest, AFullSaveThatFindsNoRoomLeavesTheRoomToTheJournal) {
  const bool mounted = ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  VL_NEED_TOOL(mounted, std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + "); run as root");
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  start_manager();
  for (int i = 0; i < 40; ++i) {
    AddRequest req;
    req.url = server.url("/f" + std::to_string(i) + ".bin");
    req.startPaused = true;
    req.description = std::string(400, 'x');
    ASSERT_TRUE(add_request(*manager, std::move(req)).download);
  }
  persist_downloads(*manager->store);
  ASSERT_TRUE(std::filesystem::exists(data / "downloads.json"));
  const auto list_size = std::filesystem::file_size(data / "downloads.json");
  // Fill the disk to a little more than a journal's few lines from full: too little for the
  // list's next full save.
  {
    std::ofstream filler(data / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (std::filesystem::space(data).available > list_size / 4 + 4096) filler << block << std::flush;
  }
  ASSERT_LT(std::filesystem::space(data).available, list_size);
  manager->store->dirty = true;
  persist_downloads(*manager->store);
  EXPECT_FALSE(std::filesystem::exists(data / "downloads.tmp")) << "the failed save takes its temporary file away";
  const auto added = add_paused("/after-the-failed-save.bin");
  ASSERT_TRUE(added.download) << added.error;
  const auto on_disk = downloads_json();
  ASSERT_EQ(on_disk.size(), 41u);
  EXPECT_EQ(on_disk[0]["id"], added.download->id);
}

// A full save reads a long list in parts. A command's change read by the save's first part whose
// commit then fails is taken back (an add withdrawn, an edit undone) before the next part: the
// list that save writes holds nothing of it, as the user was told.
TEST_F(NoRoomTest, AChangeTakenBackWhileASaveReadsTheListIsNotInWhatTheSaveWrites) {
  times.tick = std::chrono::hours(1);  // no checkpoint's save comes between
  start_manager();
  {
    // More than one part of a save.
    auto list = manager->store->downloads.write();
    for (int i = 0; i < 2500; ++i) {
      Download d;
      d.id = new_download_id();
      d.url = server.url("/r" + std::to_string(i) + ".bin");
      d.dir = downloads.string();
      d.fileName = "r" + std::to_string(i) + ".bin";
      d.status = DownloadStatus::Paused;
      list->push_back(std::move(d));
    }
  }
  persist_downloads(*manager->store);
  const auto front = manager->store->downloads.read()->front().id;
  FailingSync ops;
  manager->store->journal.use_file_ops(ops);
  struct Restore {
    Store& store;
    ~Restore() {
      store.journal.use_file_ops(platform::system_file_ops());
      std::lock_guard lock(store.saveLock);
      store.betweenSaveParts = nullptr;
    }
  } restore{*manager->store};

  const std::vector<std::pair<std::string, std::function<std::string()>>> commands{
      {"an add", [&] { return add_paused("/refused.bin").error; }},
      {"an edit", [&] {
         std::string not_saved;
         (void)update_and_announce(*manager, front, [](Download& d) { d.description = "refused"; }, &not_saved);
         return not_saved;
       }},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    const auto before = downloads_json();
    std::promise<void> read_a_part;
    std::promise<void> go_on;
    auto went_on = go_on.get_future().share();
    bool held = false;  // the save's thread only
    {
      std::lock_guard lock(manager->store->saveLock);
      manager->store->betweenSaveParts = [&, went_on] {
        if (std::exchange(held, true)) return;
        read_a_part.set_value();
        went_on.wait();
      };
    }
    std::thread save;
    // The change is in the list and its line being written: a save reads its first part, and
    // the sync then fails.
    ops.before_sync = [&] {
      save = std::thread([&] { persist_downloads(*manager->store); });
      read_a_part.get_future().wait();
    };
    const auto answer = command();
    go_on.set_value();
    ASSERT_TRUE(save.joinable());
    save.join();
    EXPECT_NE(answer.find("could not be saved"), std::string::npos) << answer;
    // Both changes are at the list's front.
    const auto on_disk = downloads_json();
    ASSERT_FALSE(on_disk.empty());
    EXPECT_TRUE(on_disk == before) << "a restart finds what the user was told, not " << on_disk.size()
                                   << " records, the first " << on_disk[0].value("fileName", "")
                                   << " described as \"" << on_disk[0].value("description", "") << '"';
    std::lock_guard lock(manager->store->saveLock);
    manager->store->betweenSaveParts = nullptr;
  }
}
