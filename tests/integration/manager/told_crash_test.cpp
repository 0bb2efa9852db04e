// The program is killed with SIGKILL at the moments where what it told could be lost: as it
// announces an add or a removal, as a removed download's file leaves its place, as the first file
// of a batch takes its final name. The list it leaves must keep what was told, and the start's
// repairs must make it whole. A long list (thousands of records) makes a whole save of the list
// slow enough for a kill to land in its way.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "manager/manager.h"
#include "platform/child_process.h"
#include "store/download_id.h"
#include "store/store.h"
#include "support/scratch_dir.h"
#include "test_http_server.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::platform;
using namespace velloran::testing;

namespace {

const std::string kWorker = std::string(VELLORAN_BINARY_DIR) + "/tests/integration/manager/manager_told_worker";

struct Folders {
  explicit Folders(const std::string& name)
      : root(std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(trash_home);
  }
  ~Folders() { std::filesystem::remove_all(root); }
  const std::filesystem::path root;
  const std::filesystem::path data = root / "data";
  const std::filesystem::path downloads = root / "downloads";
  const std::filesystem::path trash_home = root / "home";
};

Download paused_record(const std::filesystem::path& dir, std::size_t i) {
  Download d;
  d.id = new_download_id();
  d.url = "http://127.0.0.1:9/filler-" + std::to_string(i) + ".bin";
  d.dir = dir.string();
  d.fileName = "filler-" + std::to_string(i) + ".bin";
  d.title = d.fileName;
  d.status = DownloadStatus::Paused;
  d.description = std::string(200, 'd');
  return d;
}

// A list of `count` paused records, and `extra` first, saved whole.
void write_list(const Folders& f, std::size_t count, std::vector<Download> extra = {}) {
  const auto store = load_store(f.data);
  {
    auto list = store->downloads.write();
    for (auto& d : extra) list->push_back(std::move(d));
    for (std::size_t i = 0; i < count; ++i) list->push_back(paused_record(f.downloads, i));
  }
  persist_downloads(*store);
}

// A completed download whose file is there, first in a list of 3000 paused ones.
Download finished_with_file(const Folders& f) {
  Download finished = paused_record(f.downloads, 99999);
  finished.status = DownloadStatus::Completed;
  finished.fileName = "finished.bin";
  finished.total = finished.done = 4;
  write_file(f.downloads / "finished.bin", "done");
  write_list(f, 3000, {finished});
  return finished;
}

std::optional<Download> on_disk(const Folders& f, const std::function<bool(const Download&)>& wanted) {
  const auto store = load_store(f.data);
  for (const auto& d : *store->downloads.read())
    if (wanted(d)) return d;
  return std::nullopt;
}

ChildCommand worker(const Folders& f, std::string mode, std::vector<std::string> more) {
  ChildCommand command{kWorker, {std::move(mode), f.data.string(), f.downloads.string()}};
  for (auto& m : more) command.args.push_back(std::move(m));
  // The trash of a private home: a removed file goes there, not to the user's.
  command.extra_env = {{"XDG_DATA_HOME", f.trash_home.string()}, {"HOME", f.root.string()}};
  return command;
}

// Names of entries that appear in (or leave) a folder, as inotify reports them.
class FolderWatch {
 public:
  FolderWatch(const std::filesystem::path& dir, std::uint32_t mask) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    (void)::inotify_add_watch(fd_, dir.c_str(), mask);
  }
  ~FolderWatch() { ::close(fd_); }
  // The first reported name that `wanted` accepts, waiting up to `limit`.
  std::optional<std::string> next(const std::function<bool(std::string_view)>& wanted, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[8192];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      const auto n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && wanted(e->name)) return std::string(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

void expect_killed(ChildProcess& child, const std::string& what) {
  const auto r = child.wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_EQ(r.signal, SIGKILL) << what << ": the kill should land before the worker ends (exit "
                               << r.exit_code.value_or(-1) << ")";
}

}  // namespace

// Killed from inside, as the event leaves: whatever the page was told is in the list on disk.
TEST(ToldCrash, WhatAnEventShowsIsOnDiskWhenItIsSent) {
  struct Case {
    std::string mode;
  };
  for (const Case& c : {Case{"add"}, Case{"remove"}}) {
    SCOPED_TRACE(c.mode);
    Folders f("told-" + c.mode);
    const Download finished = finished_with_file(f);
    const std::string link = "http://127.0.0.1:9/added.bin";
    std::string error;
    auto child = ChildProcess::spawn(worker(f, c.mode, {c.mode == "add" ? link : finished.id}), error);
    ASSERT_TRUE(child) << error;
    expect_killed(*child, c.mode);
    if (c.mode == "add") {
      EXPECT_TRUE(on_disk(f, [&](const Download& d) { return d.url == link; })) << "the add shown is lost";
    } else {
      EXPECT_FALSE(on_disk(f, [&](const Download& d) { return d.id == finished.id; })) << "the removal shown is undone";
    }
  }
}

// A disk that takes no byte more: the add and the removal with its file are refused, not told
// and killed as the event leaves, and the list on disk is as it was, the file in its place.
TEST(ToldCrash, AChangeTheDiskHasNoRoomForIsRefusedNotTold) {
  for (const std::string& mode : {std::string("add"), std::string("remove")}) {
    SCOPED_TRACE(mode);
    Folders f("told-no-room-" + mode);
    const Download finished = finished_with_file(f);
    const std::string link = "http://127.0.0.1:9/added.bin";
    std::string error;
    auto child = ChildProcess::spawn(worker(f, mode + "-no-room", {mode == "add" ? link : finished.id}), error);
    ASSERT_TRUE(child) << error;
    const auto r = child->wait(std::chrono::steady_clock::now() + 30s);
    EXPECT_FALSE(r.signal) << "killed as it told of a change it had not written";
    EXPECT_EQ(r.exit_code.value_or(-1), 5);
    EXPECT_FALSE(on_disk(f, [&](const Download& d) { return d.url == link; }));
    EXPECT_TRUE(on_disk(f, [&](const Download& d) { return d.id == finished.id; }));
    EXPECT_TRUE(std::filesystem::exists(f.downloads / "finished.bin"));
  }
}

// Killed as the removed download's file leaves its place: after the start's repairs the removal
// either happened (no record, the file gone to the trash) or did not (record and file there).
TEST(ToldCrash, ARemovalWithItsFileIsWholeOrNotAtAll) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Folders f("told-trash");
    const Download finished = finished_with_file(f);
    FolderWatch watch(f.downloads, IN_MOVED_FROM | IN_DELETE);
    std::string error;
    auto child = ChildProcess::spawn(worker(f, "remove-slowly", {finished.id}), error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(watch.next([](std::string_view name) { return name == "finished.bin"; }, 20s))
        << "the file never left its place";
    ::kill(child->pid(), SIGKILL);
    expect_killed(*child, "remove");

    // What the start does before anything else: the journal's unfinished removals.
    const auto store = load_store(f.data);
    finish_interrupted_removals(*store);
    bool kept = false;
    for (const auto& d : *store->downloads.read()) kept = kept || d.id == finished.id;
    const bool in_place = std::filesystem::exists(f.downloads / "finished.bin");
    EXPECT_EQ(kept, in_place) << (kept ? "the record came back without its file" : "the file stayed without a record");
    if (!kept) {
      bool in_trash = false;
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(f.trash_home, ec))
        in_trash = in_trash || e.path().filename().string().starts_with("finished");
      EXPECT_TRUE(in_trash) << "the removed file is neither in place nor in the trash";
    }
  }
}

// A download removed with its file, the same link fetched again into the freed name and removed
// keeping its file, then a kill before the list is saved whole: the start finishes the first
// removal's line, and the file the user kept stays where it is.
TEST(ToldCrash, AStartTrashesOnlyTheFileTheRemovalNamed) {
  Folders f("told-kept");
  write_list(f, 100);
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(4096, 5);
  server.route("/kept.bin", serve_file(file));
  std::string error;
  auto command = worker(f, "kept-file", {server.url("/kept.bin")});
  auto child = ChildProcess::spawn(command, error);
  ASSERT_TRUE(child) << error;
  expect_killed(*child, "kept-file");
  ASSERT_TRUE(std::filesystem::exists(f.downloads / "kept.bin")) << "the second download did not take the freed name";

  const auto store = load_store(f.data);
  ASSERT_FALSE(store->unfinishedTrash.empty()) << "the first removal's line is not replayed";
  finish_interrupted_removals(*store);
  EXPECT_TRUE(std::filesystem::exists(f.downloads / "kept.bin")) << "the file the user kept went to the trash";
  EXPECT_EQ(read_file(f.downloads / "kept.bin"), file->options.body);
}

// Killed as the first file of a batch takes its final name: the start takes every whole file for
// its download's instead of fetching it again as "name (2).bin", an empty one included.
TEST(ToldCrash, FinishedFilesAreTakenAtRestartNotFetchedAgain) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::string mode;  // fetch: killed from outside as a name appears; fetch-named: by the move
  };
  std::vector<std::size_t> batch;
  for (std::size_t i = 0; i < 12; ++i) batch.push_back((64 << 10) + i);
  for (const Case& c : {Case{"batch", batch, "fetch"}, Case{"empty", {0}, "fetch-named"},
                        Case{"small", {4096}, "fetch-named"}}) {
    SCOPED_TRACE(c.name);
    Folders f("told-finish-" + c.name);
    write_list(f, 2000);
    TestHttpServer server;
    std::vector<std::string> links;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto file = std::make_shared<ServedFile>();
      file->options.body = test_bytes(c.sizes[i], static_cast<unsigned>(i + 3));
      const auto path = "/" + c.name + std::to_string(i) + ".bin";
      server.route(path, serve_file(file));
      links.push_back(server.url(path));
    }
    FolderWatch watch(f.downloads, IN_MOVED_TO);
    std::string error;
    auto child = ChildProcess::spawn(worker(f, c.mode, links), error);
    ASSERT_TRUE(child) << error;
    const auto first = watch.next([](std::string_view name) { return !name.ends_with(".vlpart"); }, 30s);
    ::kill(child->pid(), SIGKILL);
    ASSERT_TRUE(first) << "no file was finished";
    expect_killed(*child, c.mode);

    const auto store = load_store(f.data);
    int before_adoption = 0;  // whole files whose completion the kill cut off
    for (const auto& d : *store->downloads.read())
      before_adoption += d.status != DownloadStatus::Completed && std::filesystem::exists(f.downloads / d.fileName);
    const auto interrupted = requeue_interrupted(*store);
    (void)settle_finished_files(*store, 1, interrupted);
    int whole = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.downloads)) {
      const auto name = e.path().filename().string();
      if (name.ends_with(".vlpart")) continue;
      ++whole;
      std::optional<Download> owner;
      for (const auto& d : *store->downloads.read())
        if (d.fileName == name) owner = d;
      ASSERT_TRUE(owner) << name << " has no record";
      EXPECT_EQ(owner->status, DownloadStatus::Completed) << name << " would be fetched again (size on disk "
                                                          << owner->total << ")";
    }
    EXPECT_GE(whole, 1);
    if (c.mode == "fetch-named") {
      EXPECT_EQ(before_adoption, 1) << "the kill should land before the completion";
    }
    std::printf("%s: %d whole files at the kill, %d of them not yet completed on disk\n", c.name.c_str(), whole,
                before_adoption);
  }
}
