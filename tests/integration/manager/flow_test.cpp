// A download's road through the manager over real HTTP: events, the list file, the parallel
// limit and priority, pause and resume with ranges, a retry, final failures, removal and a
// shutdown followed by a restart; a torrent's removal once its session has stopped, and what of
// torrents a restart leaves behind.
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "manager/torrent.h"
#include "manager_fixture.h"
#include "support/need_tool.h"
#include "torrent_peers.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

// GLib's trash lives under XDG_DATA_HOME; keep the tests' trash inside the build tree.
const bool trash_in_build_tree = [] {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / "xdg-data";
  std::filesystem::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  return true;
}();

std::vector<std::string> statuses(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + ":" + e.payload.value("status", ""));
  return out;
}

class FlowTest : public ManagerFixture {
 protected:
  // Waits until the running download has more than `bytes` in its file.
  bool wait_downloaded(const std::string& id, std::uint64_t bytes) {
    return wait_for([&] {
      std::lock_guard lock(manager->jobs_mutex);
      const auto job = manager->jobs.find(id);
      return job != manager->jobs.end() && job->second.live && job->second.live->downloaded.load() > bytes;
    });
  }
};

// "name:status" for each download an event or a tick speaks of, as (id, text) pairs.
std::vector<std::pair<std::string, std::string>> announced(std::string_view name, const nlohmann::json& payload) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto add = [&](const nlohmann::json& item) {
    if (item.is_object() && item.contains("id"))
      out.emplace_back(item["id"].get<std::string>(), std::string(name) + ":" + item.value("status", ""));
  };
  if (payload.is_array())
    for (const auto& item : payload) add(item);
  else
    add(payload);
  return out;
}

// Keeps the first matching announcement waiting inside the event sink until released, so that
// the test can make another change while that announcement is under way.
class HeldAnnouncement {
 public:
  void arm(std::string id, std::string text) {
    std::lock_guard lock(mutex);
    wanted = {std::move(id), std::move(text)};
    armed = true;
    holding = released = false;
  }
  // Called by the sink.
  void pass(std::string_view name, const nlohmann::json& payload) {
    std::unique_lock lock(mutex);
    if (!armed) return;
    const auto seen = announced(name, payload);
    if (std::find(seen.begin(), seen.end(), wanted) == seen.end()) return;
    armed = false;
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return released; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::pair<std::string, std::string> wanted;
  bool armed = false, holding = false, released = false;
};

}  // namespace

TEST_F(FlowTest, AddRunsToCompletionWithEventsAndListFile) {
  serve("/files/report.bin", 3 << 20);
  start_manager();
  const auto d = add("/files/report.bin");
  EXPECT_EQ(d.status, DownloadStatus::Queued);  // the copy shows the status it was added with
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
  ASSERT_TRUE(wait_no_jobs());
  // The record shows the new status a moment before its events have been sent, and the job
  // writes the list after that.
  ASSERT_TRUE(wait_event(d.id, "download:completed"));
  EXPECT_EQ(statuses(events_of(d.id)),
            (std::vector<std::string>{"download:upsert:queued", "download:upsert:downloading",
                                      "download:upsert:downloading",  // the server's first answer
                                      "download:upsert:completed", "download:completed:completed"}));
  const auto r = record(d.id).value();
  EXPECT_EQ(r.fileName, "report.bin");
  EXPECT_EQ(r.total, 3u << 20);
  EXPECT_EQ(r.done, r.total);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.finishedAt);
  EXPECT_EQ(sha256_file((downloads / "report.bin").string()), sha256_hex(test_bytes(3 << 20)));
  EXPECT_FALSE(std::filesystem::exists(downloads / "report.bin.vlpart"));
  // The job wrote the list at its end.
  ASSERT_TRUE(wait_for([&] {
    const auto saved = downloads_json();
    return !saved.empty() && saved[0]["status"] == "completed";
  }));
  const auto saved = downloads_json();
  ASSERT_TRUE(saved.is_array());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["done"], 3u << 20);
}

TEST_F(FlowTest, ParallelLimitAndPriorityOrder) {
  for (int i = 0; i < 5; ++i) {
    auto f = serve("/slow" + std::to_string(i), 256 << 10, static_cast<unsigned>(i + 1));
    f->options.rate = 1 << 20;
  }
  start_manager([](Settings& s) { s.maxParallel = 2; });
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), running());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add("/slow" + std::to_string(i), [](AddRequest& r) {
                                 r.startPaused = true;
                               }).id);
  // Queue them with chosen priorities: the last added first, then the first added.
  const std::vector<std::int64_t> priority{300, 500, 400, 200, 100};
  for (int i = 0; i < 5; ++i)
    update_download(*manager->store, ids[i], [&](Download& d) {
      d.priority = priority[i];
      d.status = DownloadStatus::Queued;
    });
  start_queued(*manager);
  for (const auto& id : ids) ASSERT_TRUE(wait_status(id, DownloadStatus::Completed, 30s)) << id;
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), 2u);
  EXPECT_EQ(most.load(), 2u);
  // The order in which they went downloading follows the priorities.
  std::vector<std::string> started;
  {
    std::lock_guard lock(events_mutex);
    for (const auto& e : events)
      if (e.name == "download:upsert" && e.payload["status"] == "downloading" &&
          std::find(started.begin(), started.end(), e.payload["id"]) == started.end())
        started.push_back(e.payload["id"]);
  }
  EXPECT_EQ(started, (std::vector<std::string>{ids[4], ids[3], ids[0], ids[2], ids[1]}));
}

TEST_F(FlowTest, PauseAndResumeContinueWithARangeRequest) {
  auto file = serve("/big.bin", 2 << 20);
  file->options.rate = 1 << 20;
  start_manager([](Settings& s) { s.connectionsPerDownload = 1; });  // one range to follow
  const auto d = add("/big.bin");
  // The part file has its full size from the start, so progress is read from the live transfer.
  ASSERT_TRUE(wait_downloaded(d.id, 256u << 10));
  pause_download(*manager, d.id);
  ASSERT_TRUE(wait_no_jobs());
  // The job's end writes the positions it stored.
  ASSERT_TRUE(wait_for([&] { return !downloads_json()[0]["segments"].empty(); }));
  auto paused = record(d.id).value();
  EXPECT_EQ(paused.status, DownloadStatus::Paused);
  ASSERT_EQ(paused.segments.size(), 1u);
  const auto stored = paused.segments[0].pos;
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, 2u << 20);
  // The list on disk holds the stored position too (pause writes it).
  EXPECT_EQ(downloads_json()[0]["segments"][0]["pos"], stored);
  file->options.rate = 0;
  resume_download(*manager, d.id);
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=0-");
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(stored) + "-");
  EXPECT_EQ(sha256_file((downloads / "big.bin").string()), sha256_hex(test_bytes(2 << 20)));
}

// A segmented download paused halfway whose resume is answered as one stream (a 200 with a
// length and no Accept-Ranges), which writes the file again from its first byte; paused again,
// and resumed once the server honours ranges again. The stored ranges are those of the one
// stream from the moment it empties the file: the file completed is the server's, byte for byte.
TEST_F(FlowTest, PausesAcrossAOneStreamAnswerKeepRangesAndFileTogether) {
  const std::size_t size = 6 << 20;
  auto file = serve("/f.bin", size, 3);
  file->options.etag = "\"f1\"";
  file->options.rate = 1 << 20;
  start_manager([](Settings& s) { s.connectionsPerDownload = 4; });
  const auto d = add("/f.bin");
  const auto live_done = [&](std::uint64_t at_least) {
    std::lock_guard lock(manager->jobs_mutex);
    const auto job = manager->jobs.find(d.id);
    return job != manager->jobs.end() && job->second.live && job->second.live->downloaded.load() > at_least;
  };
  ASSERT_TRUE(wait_for([&] { return live_done(3u << 20); }));
  pause_download(*manager, d.id);
  ASSERT_TRUE(wait_no_jobs());
  ASSERT_FALSE(record(d.id)->segments.empty());

  int before;
  {
    std::lock_guard lock(file->mutex);
    file->options.ranges = false;
    file->options.rate = 2 << 20;
    before = file->answers;
  }
  resume_download(*manager, d.id);
  ASSERT_TRUE(wait_for([&] { return file->bytes_sent(before) > (1u << 20); }));
  pause_download(*manager, d.id);
  ASSERT_TRUE(wait_no_jobs());
  // What the record keeps is what the emptied file holds: no range of the first run.
  EXPECT_LE(record(d.id)->done, file->bytes_sent(before));

  {
    std::lock_guard lock(file->mutex);
    file->options.ranges = true;
    file->options.rate = 0;
  }
  resume_download(*manager, d.id);
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
  EXPECT_EQ(sha256_file((downloads / "f.bin").string()), sha256_hex(test_bytes(size, 3)));
}

TEST_F(FlowTest, FailedAttemptIsRetriedWithBackoffText) {
  // The first request is refused; later ones get the file.
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(64 << 10);
  auto inner = serve_file(file);
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.route("/flaky.bin", [inner, calls](const ServerRequest& req, Connection& c) {
    if ((*calls)++ == 0) {
      c.close_after();
      c.send_head(503, {{"Content-Length", "0"}});
      return;
    }
    inner(req, c);
  });
  log::ScopedCapture capture;
  times.retry_second = 300ms;  // the 5 s delay lasts 1.5 s, past the start margin of 1 s
  start_manager();
  const auto d = add("/flaky.bin");
  ASSERT_TRUE(wait_for([&] { return record(d.id)->retries == 1; }));
  const auto waiting = record(d.id).value();
  EXPECT_EQ(waiting.status, DownloadStatus::Queued);
  EXPECT_EQ(waiting.error, "Retrying in 5s: Server answered 503");
  EXPECT_GT(waiting.priority, manager->now_ms());
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
  EXPECT_FALSE(record(d.id)->error);  // the retry notice is gone
  EXPECT_EQ(record(d.id)->retries, 0u);
  bool logged = false;
  for (const auto& l : capture.lines())
    logged = logged || l.text == "download " + d.id + " failed (Server answered 503), retry 1 in 5s";
  EXPECT_TRUE(logged);
}

// A connection dropped partway is retried, wherever it drops: a byte count that reads like a
// status the server might refuse with ("403 of 90000 bytes") is still a dropped connection.
TEST_F(FlowTest, DroppedConnectionIsRetriedWhateverItsByteCount) {
  log::ScopedCapture capture;
  start_manager([](Settings& s) { s.autoRetry = 3; });
  for (const std::uint64_t at : {401u, 403u, 404u, 405u, 410u, 500u}) {
    auto file = std::make_shared<ServedFile>();
    file->options.body = test_bytes(90000, static_cast<unsigned>(at));
    file->options.ranges = false;  // one stream, whose length the driver checks itself
    file->options.close_after = at;
    file->options.close_times = 1;  // the retry gets the whole file
    const auto name = "drop" + std::to_string(at) + ".bin";
    server.route("/" + name, serve_file(file));
    const auto d = add("/" + name);
    ASSERT_TRUE(wait_for([&] { return is_finished(record(d.id)->status) || record(d.id)->status == DownloadStatus::Failed; }));
    ASSERT_EQ(record(d.id)->status, DownloadStatus::Completed) << at << ": " << record(d.id)->error.value_or("");
    EXPECT_EQ(sha256_file((downloads / name).string()), sha256_hex(file->options.body)) << at;
    const auto retried = "download " + d.id + " failed (Connection closed early (" + std::to_string(at) +
                         " of 90000 bytes)), retry 1 in 5s";
    bool logged = false;
    for (const auto& l : capture.lines()) logged = logged || l.text == retried;
    EXPECT_TRUE(logged) << at;
    ASSERT_TRUE(wait_no_jobs());
  }
}

// A folder on a small file system of its own, gone with the test: read-only, or of `bytes`.
// Mounting needs root (CI runs as root); elsewhere a read-only folder is one without write
// permission, and a small one cannot be had.
class OwnFileSystem {
 public:
  OwnFileSystem(const std::filesystem::path& at, std::optional<std::uint64_t> bytes) : path(at) {
    std::filesystem::create_directories(at);
    if (::geteuid() == 0) {
      const auto options = bytes ? "size=" + std::to_string(*bytes) : std::string("size=1m");
      mounted = ::mount("tmpfs", at.c_str(), "tmpfs", bytes ? 0 : MS_RDONLY, options.c_str()) == 0;
    } else if (!bytes) {
      std::filesystem::permissions(at, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
  }
  ~OwnFileSystem() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  }
  [[nodiscard]] bool small() const { return mounted; }

 private:
  std::filesystem::path path;
  bool mounted = false;
};

// Failures no retry can mend end the download at once, with their own sentence: the server's
// verdicts, a redirect loop, a redirect to an address that cannot be fetched, a folder that
// cannot be written. Other failures stay final once the retries allowed are used up.
TEST_F(FlowTest, FinalFailures) {
  struct Case {
    const char* name;
    std::function<void(TestHttpServer&, const std::string& path)> route;
    std::uint32_t auto_retry;
    std::string error;  // the whole text, or its start when it ends with ": "
    bool read_only_dir = false;
  } cases[] = {
      {"404", [](TestHttpServer& s, const std::string& p) {
         auto f = std::make_shared<ServedFile>();
         f->options.status = 404;
         s.route(p, serve_file(f));
       }, 5, "File not found on the server (404)."},
      {"500 with no retries allowed", [](TestHttpServer& s, const std::string& p) {
         auto f = std::make_shared<ServedFile>();
         f->options.status = 500;
         s.route(p, serve_file(f));
       }, 0, "Server answered 500"},
      {"redirect loop", [](TestHttpServer& s, const std::string& p) { s.route(p, redirect_to(p)); }, 5,
       "Too many redirects"},
      {"redirect to data:", [](TestHttpServer& s, const std::string& p) { s.route(p, redirect_to("data:text/plain,hi")); },
       5, "The server redirected to an address that cannot be downloaded"},
      {"redirect to javascript:",
       [](TestHttpServer& s, const std::string& p) { s.route(p, redirect_to("javascript:alert(1)")); }, 5,
       "The server redirected to an address that cannot be downloaded"},
      {"read-only folder", [](TestHttpServer& s, const std::string& p) {
         auto f = std::make_shared<ServedFile>();
         f->options.body = test_bytes(2 << 20);
         s.route(p, serve_file(f));
       }, 5, "Cannot create file: ", true},
  };
  start_manager();
  int n = 0;
  for (const auto& c : cases) {
    const auto path = "/f" + std::to_string(++n);
    c.route(server, path);
    settings([&](Settings& s) { s.autoRetry = c.auto_retry; });
    std::optional<OwnFileSystem> read_only;
    if (c.read_only_dir) read_only.emplace(root / ("read-only-" + std::to_string(n)), std::nullopt);
    const auto d = add(path, [&](AddRequest& r) {
      if (c.read_only_dir) r.dir = (root / ("read-only-" + std::to_string(n))).string();
    });
    // The record shows the failure a moment before its events have been sent.
    ASSERT_TRUE(wait_event(d.id, "download:failed")) << c.name << ": " << record(d.id)->error.value_or("");
    EXPECT_EQ(record(d.id)->status, DownloadStatus::Failed) << c.name;
    const auto error = record(d.id)->error.value_or("");
    if (c.error.ends_with(": ")) EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    else EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(record(d.id)->retries, 0u) << c.name;
    ASSERT_TRUE(wait_no_jobs());
    const auto ev = events_of(d.id);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().name, "download:failed") << c.name << " " << ::testing::PrintToString(statuses(ev));
  }
}

// A disk that fills up: the download fails for good, and its row shows what the part file
// holds, which is where a later resume starts.
TEST_F(FlowTest, FullDiskLeavesTheRowAtWhatTheFileHolds) {
  const auto folder = root / "small";
  OwnFileSystem small(folder, 6u << 20);
  VL_NEED_TOOL(small.small(), "a small file system needs root (mount)");
  auto file = serve("/big.bin", 16 << 20);
  start_manager([](Settings& s) { s.autoRetry = 5; });
  const auto d = add("/big.bin", [&](AddRequest& r) { r.dir = folder.string(); });
  ASSERT_TRUE(wait_event(d.id, "download:failed")) << record(d.id)->error.value_or("");
  ASSERT_TRUE(wait_no_jobs());
  const auto r = record(d.id).value();
  EXPECT_EQ(r.status, DownloadStatus::Failed);
  EXPECT_TRUE(r.error.value_or("").starts_with("Disk write failed: ")) << r.error.value_or("");
  const auto held = bytes_present(r.segments);
  EXPECT_GT(held, 1u << 20);
  EXPECT_EQ(r.done, held);
  // What the events told the page last is the same.
  const auto ev = events_of(d.id);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().payload.value("done", std::uint64_t{0}), held);
  // The file system really holds that many bytes of the file.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "big.bin.vlpart").c_str(), &st), 0);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, held);
}

// A server that offers ranges and answers every range with the whole file: the download goes on
// as one stream at once, completes with the server's file within seconds, and the server is
// remembered as worth one connection; another port of the same host is another server, which
// keeps its connections.
TEST_F(FlowTest, ServerThatIgnoresRangesCompletesOnOneConnection) {
  auto file = serve("/big.bin", 16 << 20);
  file->options.ignore_range = true;
  start_manager([](Settings& s) { s.connectionsPerDownload = 8; });
  const auto start = std::chrono::steady_clock::now();
  const auto d = add("/big.bin");
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(sha256_file((downloads / "big.bin").string()), sha256_hex(file->options.body));
  EXPECT_FALSE(record(d.id)->error);
  EXPECT_EQ(record(d.id)->retries, 0u);
  {
    std::lock_guard lock(manager->host_caps_mutex);
    EXPECT_EQ(manager->hostCaps, (std::unordered_map<std::string, std::uint32_t>{
                                     {"127.0.0.1:" + std::to_string(server.port()), 1u}}));
  }
  TestHttpServer other;
  auto second = std::make_shared<ServedFile>();
  second->options.body = test_bytes(4 << 20, 2);
  // Slow enough that the later connections start before the first has fetched every range.
  second->options.rate = 4 << 20;
  other.route("/other.bin", serve_file(second));
  const auto d2 = add("/other.bin", [&](AddRequest& r) { r.url = other.url("/other.bin"); });
  ASSERT_TRUE(wait_status(d2.id, DownloadStatus::Completed)) << record(d2.id)->error.value_or("");
  EXPECT_EQ(sha256_file((downloads / "other.bin").string()), sha256_hex(second->options.body));
  std::set<int> connections;
  for (const auto& r : other.requests()) connections.insert(r.connection);
  EXPECT_GE(connections.size(), 2u);
}

// A file replaced while it downloads: the range answers that name the new version are not
// written; the server's whole answer of the new version is taken as one stream instead, and the
// download completes with the new file whole, without a failed try.
TEST_F(FlowTest, FileReplacedDuringADownloadIsFetchedAgainWhole) {
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(6 << 20, 1);
  file->options.etag = "\"one\"";
  file->options.rate = 4 << 20;
  auto inner = serve_file(file);
  server.route("/doc.bin", [file, inner, count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r,
                                                                                       Connection& c) {
    if (++*count == 3) {
      std::lock_guard lock(file->mutex);
      file->options.body = test_bytes(6 << 20, 2);
      file->options.etag = "\"two\"";
      file->options.rate = 0;
    }
    inner(r, c);
  });
  start_manager([](Settings& s) { s.connectionsPerDownload = 3; });
  const auto d = add("/doc.bin");
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
  EXPECT_EQ(sha256_file((downloads / "doc.bin").string()), sha256_hex(test_bytes(6 << 20, 2)));
  // One try: the download was not started over.
  int starts = 0;
  for (const auto& r : server.requests()) starts += r.header("range").value_or("").starts_with("bytes=0-");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(record(d.id)->etag, "\"two\"");
}

// A file that changes on the server while it downloads in a way that ends the try: its size in
// the ranges of a server without validators, its ETag between the pieces of a server that names no
// size. The stored ranges are dropped; a row that is retried says it starts from the first byte
// (and it does, and completes with the new file whole); a row that failed says only what happened.
TEST_F(FlowTest, FileThatChangedEndsTheTryAndOnlyARetryPromisesAFreshStart) {
  const auto old_bytes = test_bytes(6 << 20, 1);
  const auto new_bytes = test_bytes((6 << 20) + 1000, 2);
  struct Case {
    const char* name;
    std::function<Handler()> route;  // a fresh server file for each run
    std::string said;
  } cases[] = {
      {"a size that changes in the ranges",
       [&] {
         auto file = std::make_shared<ServedFile>();
         file->options.body = old_bytes;
         file->options.rate = 4 << 20;
         auto inner = serve_file(file);
         return Handler([file, inner, &new_bytes, count = std::make_shared<std::atomic<int>>(0)](
                            const ServerRequest& r, Connection& c) {
           if (++*count == 3) {
             std::lock_guard lock(file->mutex);
             file->options.body = new_bytes;
             file->options.rate = 0;
           }
           inner(r, c);
         });
       },
       "The file changed on the server (size mismatch)"},
      {"an ETag that changes between pieces of unknown size",
       [&] {
         return Handler([&, count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& c) {
           const bool now_new = ++*count >= 2;
           const auto& body = now_new ? new_bytes : old_bytes;
           std::uint64_t first = 0;
           if (const auto range = r.header("range")) first = std::stoull(range->substr(6));
           if (first >= body.size()) {
             c.send_head(416, {{"Content-Range", "bytes */*"}, {"Content-Length", "0"}});
             return;
           }
           const auto last = std::min<std::uint64_t>(first + (1 << 20), body.size()) - 1;
           c.send_head(206, {{"ETag", now_new ? "\"two\"" : "\"one\""},
                             {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*"},
                             {"Content-Length", std::to_string(last - first + 1)}});
           c.send(std::string_view(body).substr(first, last - first + 1));
         });
       },
       "The file changed on the server while it was downloading"},
  };
  times.retry_second = 300ms;  // the 5 s delay lasts 1.5 s
  start_manager([](Settings& s) { s.connectionsPerDownload = 3; });
  int n = 0;
  for (const auto& c : cases) {
    for (const std::uint32_t retries : {0u, 1u}) {
      const auto path = "/changing" + std::to_string(++n) + ".bin";
      server.route(path, c.route());
      settings([&](Settings& s) { s.autoRetry = retries; });
      const auto d = add(path);
      if (retries == 0) {
        ASSERT_TRUE(wait_status(d.id, DownloadStatus::Failed)) << c.name;
        EXPECT_EQ(record(d.id)->error.value_or(""), c.said) << c.name;
        EXPECT_EQ(record(d.id)->done, 0u) << c.name;
      } else {
        ASSERT_TRUE(wait_for([&] { return record(d.id)->retries == 1; })) << c.name;
        EXPECT_EQ(record(d.id)->error.value_or(""),
                  "Retrying in 5s: " + c.said + "; it will be downloaded again from the start")
            << c.name;
        ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << c.name << ": " << record(d.id)->error.value_or("");
        EXPECT_EQ(sha256_file((downloads / path.substr(1)).string()), sha256_hex(new_bytes)) << c.name;
      }
      ASSERT_TRUE(wait_no_jobs());
    }
  }
}

// A file emptied on the server while the download was paused: the resume is refused with
// "bytes */0", and the row of the empty file says 0 of 0, not the progress it had before.
TEST_F(FlowTest, FileEmptiedWhilePausedCompletesAtZeroOfZero) {
  auto file = serve("/gone.bin", 4 << 20, 1);
  file->options.rate = 2 << 20;
  start_manager([](Settings& s) { s.connectionsPerDownload = 2; });
  const auto d = add("/gone.bin");
  ASSERT_TRUE(wait_downloaded(d.id, 1u << 20));
  pause_download(*manager, d.id);
  ASSERT_TRUE(wait_no_jobs());
  ASSERT_GT(record(d.id)->done, 0u);
  {
    std::lock_guard lock(file->mutex);
    file->options.body.clear();
    file->options.rate = 0;
  }
  resume_download(*manager, d.id);
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
  EXPECT_EQ(std::filesystem::file_size(downloads / "gone.bin"), 0u);
  EXPECT_EQ(record(d.id)->total, 0u);
  EXPECT_EQ(record(d.id)->done, 0u);
}

// A file replaced between a pause and a resume on a server that names it only by its date and
// answers ranges whatever If-Range says: the resume starts over, the row says why, and the file
// completed is the new one whole.
TEST_F(FlowTest, ResumeOfAFileReplacedMeanwhileStartsOverAndSaysSo) {
  auto file = serve("/doc.bin", 6 << 20, 1);
  file->options.etag.reset();
  file->options.last_modified = "Mon, 01 Dec 2025 10:00:00 GMT";
  file->options.honour_if_range = false;
  file->options.rate = 2 << 20;
  start_manager([](Settings& s) { s.connectionsPerDownload = 2; });
  const auto d = add("/doc.bin");
  ASSERT_TRUE(wait_downloaded(d.id, 1u << 20));
  pause_download(*manager, d.id);
  ASSERT_TRUE(wait_no_jobs());
  ASSERT_FALSE(record(d.id)->segments.empty());
  {
    std::lock_guard lock(file->mutex);
    file->options.body = test_bytes(6 << 20, 2);
    file->options.last_modified = "Tue, 02 Dec 2025 10:00:00 GMT";
    file->options.rate = 0;
  }
  resume_download(*manager, d.id);
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
  EXPECT_EQ(sha256_file((downloads / "doc.bin").string()), sha256_hex(test_bytes(6 << 20, 2)));
  EXPECT_FALSE(record(d.id)->error);
  bool said = false;
  for (const auto& e : events_of(d.id))
    said = said || (e.payload.value("status", "") == "downloading" && e.payload.contains("error") &&
                    e.payload["error"] == file_changed_notice);
  EXPECT_TRUE(said);
}

TEST_F(FlowTest, RemoveWithAndWithoutTheFile) {
  serve("/keep.bin", 1000, 1);
  serve("/drop.bin", 1000, 2);
  auto slow = serve("/running.bin", 4 << 20, 3);
  slow->options.rate = 256 << 10;
  start_manager([](Settings& s) { s.maxParallel = 3; });
  const auto keep = add("/keep.bin");
  const auto drop = add("/drop.bin");
  ASSERT_TRUE(wait_status(keep.id, DownloadStatus::Completed));
  ASSERT_TRUE(wait_status(drop.id, DownloadStatus::Completed));
  const auto running_download = add("/running.bin");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(downloads / "running.bin.vlpart"); }));

  run(remove_download(manager, keep.id, false));
  run(remove_download(manager, drop.id, true));
  run(remove_download(manager, running_download.id, true));
  EXPECT_TRUE(std::filesystem::exists(downloads / "keep.bin"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "drop.bin"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "running.bin.vlpart"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "running.bin"));
  for (const auto& id : {keep.id, drop.id, running_download.id}) {
    EXPECT_FALSE(record(id)) << id;
    EXPECT_EQ(events_of(id).back().name, "download:removed");
  }
  EXPECT_TRUE(downloads_json().empty());
  // An unknown id: nothing happens, no event.
  const auto count = [&] {
    std::lock_guard lock(events_mutex);
    return events.size();
  };
  const auto before = count();
  run(remove_download(manager, "no-such-id", true));
  EXPECT_EQ(count(), before);
}

// Removed with its file within 20 ms of showing "downloading", so that many removals meet their
// job's end: whichever comes first, no finished file stays behind without a record. With no wait
// for the job at all, every end that finds its record gone takes its file along.
class RemoveAsItFinishes : public ManagerFixture {
 protected:
  void remove_each_as_it_starts() {
    ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);  // the trash of this test's own
    constexpr int kCount = 150;
    for (int i = 0; i < kCount; ++i) {
      auto file = serve("/race" + std::to_string(i) + ".bin", 4096, static_cast<unsigned>(i + 1));
      file->options.rate = 400 << 10;  // about 10 ms a file
    }
    std::mutex removers_mutex;
    std::vector<std::thread> removers;
    std::set<std::string> seen;
    std::atomic<int> removed{0};
    std::mt19937 rng(64);
    on_emit = [&](std::string_view name, const nlohmann::json& payload) {
      if (name != "download:upsert" || !payload.is_object() || payload.value("status", "") != "downloading") return;
      const auto id = payload.value("id", "");
      std::lock_guard lock(removers_mutex);
      if (!seen.insert(id).second) return;
      const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(rng));
      removers.emplace_back([this, id, wait, &removed] {
        std::this_thread::sleep_for(wait);
        (void)run(remove_download(manager, id, true));
        ++removed;
      });
    };
    start_manager([](Settings& s) { s.maxParallel = 8; });
    for (int i = 0; i < kCount; ++i) add("/race" + std::to_string(i) + ".bin");
    EXPECT_TRUE(wait_for([&] { return removed.load() == kCount; }, 60s)) << removed.load() << " of " << kCount;
    {
      std::lock_guard lock(removers_mutex);
      for (auto& t : removers) t.join();
    }
    on_emit = nullptr;
    ASSERT_TRUE(wait_no_jobs());
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(manager->jobs_mutex);
      return manager->ending.empty();
    }));
    EXPECT_TRUE(manager->store->downloads.read()->empty());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(downloads)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " files stayed without a record, the first " << left.front();
  }
};

TEST_F(RemoveAsItFinishes, ARemovalThatWaitsForTheJobsEnd) { remove_each_as_it_starts(); }

TEST_F(RemoveAsItFinishes, ARemovalThatDoesNotWait) {
  times.remove_polls = 0;
  remove_each_as_it_starts();
}

// An identifier that slipped into the list by another way than loading (which replaces such
// ones) still never names a folder to delete.
TEST_F(FlowTest, RemoveNeverDeletesAFolderNamedByAMalformedId) {
  start_manager();
  const auto outside = root / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(manager->tempDir);
  for (const std::string& id : std::vector<std::string>{"..", "", outside.string(), "../../outside"}) {
    Download d;
    d.id = id;
    d.fileName = "f.bin";
    d.dir = downloads.string();
    d.status = DownloadStatus::Paused;
    manager->store->downloads.write()->push_back(d);
    run(remove_download(manager, id, true));
    EXPECT_FALSE(record(id)) << id;
    EXPECT_TRUE(std::filesystem::is_directory(data)) << id;
    EXPECT_TRUE(std::filesystem::is_directory(manager->tempDir)) << id;
    EXPECT_TRUE(std::filesystem::is_directory(outside)) << id;
  }
}

TEST_F(FlowTest, ShutdownThenRestartResumesFromThePartFile) {
  auto file = serve("/resume.bin", 2 << 20, 7);
  file->options.rate = 1 << 20;
  start_manager([](Settings& s) { s.connectionsPerDownload = 1; });
  const auto d = add("/resume.bin");
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(downloads / "resume.bin.vlpart"); }));
  std::this_thread::sleep_for(400ms);
  run(shutdown_manager(manager));
  const auto saved = downloads_json();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["status"], "queued");
  ASSERT_EQ(saved[0]["segments"].size(), 1u);
  const std::uint64_t pos = saved[0]["segments"][0]["pos"];
  EXPECT_GT(pos, 0u);
  ASSERT_TRUE(wait_no_jobs());

  // A new manager over the same data folder picks the download up where it stopped.
  manager.reset();
  file->options.rate = 0;
  start_manager([](Settings& s) { s.connectionsPerDownload = 1; });
  start_queued(*manager);
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
  const auto requests = server.requests();
  EXPECT_EQ(requests.back().header("range"), "bytes=" + std::to_string(pos) + "-");
  EXPECT_EQ(sha256_file((downloads / "resume.bin").string()), sha256_hex(test_bytes(2 << 20, 7)));
}

// Once the torrent session has stopped (an update's shutdown ran, its installer did not start,
// and the program goes on), a torrent's removal is refused with the session's sentence: the
// session can no longer forget the torrent, and a record dropped now would leave it saved with
// no download to own it. A torrent saved that way (by an older version) is not restored at the
// next start, so adding it again makes a new download, not "already in your list".
TEST_F(FlowTest, TorrentRemovalOnceTheSessionStoppedAndTorrentsNoDownloadOwns) {
  TorrentRecipe recipe{"kept", {{"a.bin", 64 * 1024, 1}}};
  recipe.v1_only = true;
  const auto made = make_torrent(root / "seed", recipe);
  start_manager();
  std::filesystem::create_directories(manager->torrentsDir);
  const auto add_copy = [&](const std::string& copy_name, std::optional<std::string> dir) {
    const auto copy = manager->torrentsDir / copy_name;
    std::ofstream(copy, std::ios::binary) << made.bytes;
    AddRequest req;
    req.url = "torrent-file:" + copy.string();
    req.dir = std::move(dir);
    auto added = add_request(*manager, std::move(req));
    EXPECT_TRUE(added.download) << added.error;
    const auto id = added.download.value_or(Download{}).id;
    // No seed anywhere: once the session holds it, the torrent stays downloading.
    EXPECT_TRUE(wait_for([&] {
      const auto r = record(id);
      return r && r->infoHash == made.info_hash && r->status == DownloadStatus::Downloading;
    })) << (record(id) ? record(id)->error.value_or("") : "gone");
    return std::pair(id, copy);
  };
  const auto first = add_copy("0123456789abcdef0123456789abcdef.torrent", std::nullopt);
  const auto& [id, copy] = first;
  manager->closing = true;
  run(shutdown_manager(manager));
  ASSERT_TRUE(wait_no_jobs());
  const auto saved = manager->torrentsDir / "session" / (made.info_hash + ".resume");
  ASSERT_TRUE(std::filesystem::exists(saved));

  EXPECT_EQ(run(remove_download(manager, id, true)), std::optional<std::string>(torrent::kSessionStopped));
  EXPECT_TRUE(record(id)) << "the record stays for a run that can remove its torrent";
  EXPECT_TRUE(std::filesystem::exists(saved));
  EXPECT_TRUE(std::filesystem::exists(copy));

  // The record went all the same, as an older version let it: the torrent stays saved.
  manager->store->downloads.write()->clear();
  manager->store->dirty = true;
  persist_downloads(*manager->store);
  manager.reset();
  start_manager();
  const auto second = add_copy("fedcba9876543210fedcba9876543210.torrent", (root / "elsewhere").string());
  ASSERT_TRUE(record(second.first));
  EXPECT_FALSE(record(second.first)->error) << *record(second.first)->error;
  // Removed now, it leaves nothing saved.
  EXPECT_EQ(run(remove_download(manager, second.first, true)), std::nullopt);
  EXPECT_FALSE(record(second.first));
  EXPECT_FALSE(std::filesystem::exists(second.second));
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(saved); }));
  run(stop_torrent_session(manager));
}

// Copies of picked .torrent files that no download reads (previews that were never added) are
// removed at start; the copies in use and files the program did not name stay.
TEST_F(FlowTest, UnusedTorrentCopiesAreRemovedAtStart) {
  start_manager();
  const auto dir = manager->torrentsDir;
  std::filesystem::create_directories(dir / "session");
  const auto used = dir / "00112233445566778899aabbccddeeff.torrent";
  const auto unused = dir / "ffeeddccbbaa99887766554433221100.torrent";
  const auto foreign = dir / "mine.torrent";
  const auto state = dir / "session" / "00112233445566778899aabbccddeeff00112233.resume";
  for (const auto& p : {used, unused, foreign, state}) std::ofstream(p) << "d4:infoe";
  AddRequest req;
  req.url = "torrent-file:" + used.string();
  req.startPaused = true;
  ASSERT_TRUE(add_request(*manager, std::move(req)).download);
  persist_downloads(*manager->store);
  EXPECT_TRUE(std::filesystem::exists(unused)) << "a preview of this run may still be added";

  manager.reset();
  start_manager();
  EXPECT_FALSE(std::filesystem::exists(unused));
  for (const auto& p : {used, foreign, state}) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST_F(FlowTest, ChecksumIsCheckedAfterTheTransfer) {
  serve("/sum.bin", 5000, 4);
  start_manager();
  const auto good = sha256_hex(test_bytes(5000, 4));
  struct Case {
    std::string expected;
    bool ok;
  } cases[] = {{good, true}, {std::string(64, 'a'), false}};
  for (const auto& c : cases) {
    const auto d = add("/sum.bin", [&](AddRequest& r) { r.checksum = Checksum{"SHA-256", c.expected, {}, {}}; });
    ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
    ASSERT_TRUE(wait_no_jobs());
    const auto r = record(d.id).value();
    ASSERT_TRUE(r.checksum);
    EXPECT_EQ(r.checksum->actual, good);
    EXPECT_EQ(r.checksum->ok, c.ok);
    EXPECT_EQ(r.error, c.ok ? std::nullopt : std::optional<std::string>(std::string(kChecksumMismatch)));
    auto seen = statuses(events_of(d.id));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "download:upsert:verifying"), seen.end());
  }
}

// A pause that comes in while another change of the same download is being announced (its
// start, its failure, a tick) is announced after it, so the last word about the download is
// its final status: a page that follows the events shows the download paused.
TEST_F(FlowTest, LastAnnouncementShowsTheFinalStatusWhenAPauseCrossesAnother) {
  HeldAnnouncement gate;
  std::mutex timeline_mutex;
  std::vector<std::pair<std::string, std::string>> timeline;
  on_emit = [&](std::string_view name, const nlohmann::json& payload) {
    gate.pass(name, payload);
    const auto seen = announced(name, payload);
    std::lock_guard lock(timeline_mutex);
    timeline.insert(timeline.end(), seen.begin(), seen.end());
  };
  serve("/slow.bin", 4 << 20)->options.rate = 64 << 10;
  serve("/missing.bin", 10)->options.status = 404;
  start_manager();
  const auto start = [&](const std::string& id) { resume_download(*manager, id); };
  const auto tick = [&](const std::string&) {
    TickState state;
    run(run_tick(manager, state));
  };
  struct Case {
    std::string path;
    bool running_first;  // downloading before the held announcement is made
    std::string held;
    std::function<void(const std::string&)> make_it;
    // The last event of the held announcement's work, when that work runs on a job's thread
    // rather than on the one the test joins.
    std::string ends_with;
  } cases[] = {
      {"/slow.bin", false, "download:upsert:downloading", start, ""},
      {"/missing.bin", false, "download:upsert:failed", start, "download:failed"},
      {"/slow.bin", true, "downloads:tick:downloading", tick, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    const auto d = add(c.path, [](AddRequest& r) { r.startPaused = true; });
    if (c.running_first) {
      resume_download(*manager, d.id);
      ASSERT_TRUE(wait_status(d.id, DownloadStatus::Downloading));
    }
    gate.arm(d.id, c.held);
    std::thread maker([&] { c.make_it(d.id); });
    const bool held = gate.wait_held();
    auto pause = std::async(std::launch::async, [&] { pause_download(*manager, d.id); });
    // Kept in order, the pause waits for the held announcement; out of order, it overtakes it
    // well within this time.
    const bool overtook = pause.wait_for(300ms) == std::future_status::ready;
    gate.release();
    maker.join();
    pause.get();
    ASSERT_TRUE(held);
    if (!c.ends_with.empty()) {
      ASSERT_TRUE(wait_event(d.id, c.ends_with));
    }
    ASSERT_TRUE(wait_no_jobs());
    EXPECT_EQ(record(d.id)->status, DownloadStatus::Paused);
    std::vector<std::string> about;
    {
      std::lock_guard lock(timeline_mutex);
      for (const auto& [id, text] : timeline)
        if (id == d.id) about.push_back(text);
    }
    ASSERT_FALSE(about.empty());
    EXPECT_EQ(about.back(), "download:upsert:paused")
        << ::testing::PrintToString(about) << (overtook ? " (the pause overtook the held announcement)" : "");
  }
}

// A server that dates every answer with the time it is sent (Last-Modified equal to Date) names
// no version of the file by it: a resume after a pause, or after a restart of the program, asks
// for the rest without an If-Range that such a date would fail, is checked by the file's size,
// and fetches no byte it already has.
TEST_F(FlowTest, ResumeFromAServerThatDatesEveryAnswerFetchesOnlyTheRest) {
  constexpr std::size_t size = 3 << 20;
  const auto settings = [](Settings& s) { s.connectionsPerDownload = 1; };  // one range: its rest is exact
  start_manager(settings);
  struct Case {
    const char* path;
    bool restart;  // the program ends and starts again instead of a pause and a resume
  } cases[] = {{"/dated-pause.bin", false}, {"/dated-restart.bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = serve(c.path, size, 5);
    {
      std::lock_guard lock(file->mutex);
      file->options.dated_answers = true;
      file->options.rate = 1 << 20;
    }
    const auto d = add(c.path);
    ASSERT_TRUE(wait_downloaded(d.id, 512u << 10));
    if (c.restart) {
      run(shutdown_manager(manager));
      ASSERT_TRUE(wait_no_jobs());
      manager.reset();
      start_manager(settings);
    } else {
      pause_download(*manager, d.id);
      ASSERT_TRUE(wait_no_jobs());
    }
    const auto stored = record(d.id).value();
    ASSERT_EQ(stored.segments.size(), 1u);
    const auto kept = stored.segments[0].pos;
    ASSERT_GT(kept, 0u);
    const auto asked_before = server.requests().size();
    int answers_before;
    {
      std::lock_guard lock(file->mutex);
      file->options.rate = 0;
      answers_before = file->answers;
    }
    if (c.restart) start_queued(*manager);
    else resume_download(*manager, d.id);
    ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
    EXPECT_EQ(sha256_file((downloads / (c.path + 1)).string()), sha256_hex(test_bytes(size, 5)));
    EXPECT_EQ(file->bytes_sent(answers_before), size - kept);
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), asked_before);
    EXPECT_EQ(requests[asked_before].header("range"), "bytes=" + std::to_string(kept) + "-");
    for (auto i = asked_before; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("if-range"), std::nullopt);
  }
}

// A link without an extension whose server names a file of a category (by Content-Disposition,
// or by redirecting to it): a folder the user chose keeps the download, and only a folder the
// category rule gave (the one of the link's category) follows the file's category.
TEST_F(FlowTest, AFolderTheUserChoseKeepsTheDownloadWhateverCategoryTheServerNames) {
  serve("/get/1", 70000, 1)->options.content_disposition = "attachment; filename=\"report.pdf\"";
  serve("/files/setup.bin", 90000, 2);
  server.route("/get/2", redirect_to("/files/setup.bin"));
  start_manager([](Settings& s) { s.sortIntoCategories = true; });
  const auto picked = root / "picked";
  struct Case {
    const char* path;
    std::optional<std::filesystem::path> chosen;
    std::filesystem::path saved;
    Category category;
    unsigned seed;
  } cases[] = {
      {"/get/1", picked, picked / "report.pdf", Category::Documents, 1},
      {"/get/2", picked, picked / "setup.bin", Category::Programs, 2},
      {"/get/1", std::nullopt, downloads / "Documents" / "report.pdf", Category::Documents, 1},
      {"/get/2", std::nullopt, downloads / "Programs" / "setup.bin", Category::Programs, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.string());
    const auto d = add(c.path, [&](AddRequest& r) {
      if (c.chosen) r.dir = c.chosen->string();
    });
    ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed)) << record(d.id)->error.value_or("");
    const auto done = record(d.id).value();
    EXPECT_EQ(std::filesystem::path(done.dir) / done.fileName, c.saved);
    EXPECT_EQ(done.category, c.category);
    EXPECT_EQ(sha256_file(c.saved.string()), sha256_hex(test_bytes(c.seed == 1 ? 70000 : 90000, c.seed)));
  }
}
