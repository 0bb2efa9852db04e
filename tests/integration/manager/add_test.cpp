// Adding downloads and the small record operations: names, folders, headers and logins,
// the duplicate rule, limits on connections, checksums, and the status rules.
#include <cmath>
#include <limits>

#include "manager/media_transfer.h"
#include "manager_fixture.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

class AddTest : public ManagerFixture {
 protected:
  // A paused record "old-<i>" of the download folder, put in the list by hand.
  Download old_record(int i) const {
    Download d;
    d.id = "old-" + std::to_string(i);
    d.url = "https://example.com/old/" + std::to_string(i);
    d.fileName = "old-" + std::to_string(i) + ".bin";
    d.dir = downloads.string();
    d.status = DownloadStatus::Paused;
    return d;
  }
  AddResult add_paused(AddRequest req) {
    req.startPaused = true;
    return add_request(*manager, std::move(req));
  }
};

AddRequest link(std::string url) {
  AddRequest r;
  r.url = std::move(url);
  return r;
}

}  // namespace

TEST_F(AddTest, NamesFoldersAndFields) {
  start_manager([](Settings& s) { s.connectionsPerDownload = 6; });
  struct Case {
    AddRequest request;
    std::string file_name;
    Category category;
  };
  auto with = [](AddRequest r, const std::function<void(AddRequest&)>& f) {
    f(r);
    return r;
  };
  std::vector<Case> cases{
      {link("https://example.com/docs/report.pdf"), "report.pdf", Category::Documents},
      {link("https://example.com/a%20b.zip?x=1"), "a b.zip", Category::Compressed},
      {link("https://example.com/"), "download", Category::Other},
      // The second "download" in the folder: the first one is still reserved.
      {with(link("https://example.com/x.bin"), [](AddRequest& r) { r.fileName = ""; }), "download (2)", Category::Other},
      {link("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"), "torrent-0123456789", Category::Torrents},
      {link("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=My+Show"), "My Show", Category::Torrents},
      {with(link("https://video.example.com/watch?v=1"),
            [](AddRequest& r) {
              r.kind = DownloadKind::Media;
              r.fileName = "clip.mp3.mp3";
              r.media = MediaChoice{std::nullopt, std::nullopt, "mp3", 500};
            }),
       "clip.mp3", Category::Music},
  };
  for (auto& c : cases) {
    const auto url = c.request.url;
    const auto r = add_paused(c.request);
    ASSERT_TRUE(r.download) << url << ": " << r.error;
    EXPECT_EQ(r.download->fileName, c.file_name) << url;
    EXPECT_EQ(r.download->category, c.category) << url;
    EXPECT_EQ(r.download->status, DownloadStatus::Paused);
    EXPECT_EQ(r.download->maxConnections, 6u);
    EXPECT_EQ(r.download->dir, downloads.string());
    EXPECT_EQ(record(r.download->id)->id, r.download->id);
  }
  // The newest record stands first; the audio rate is clamped.
  EXPECT_EQ(manager->store->downloads.read()->front().media.audioKbps, 320u);
}

TEST_F(AddTest, RefusalsChangeNothing) {
  start_manager();
  struct Case {
    AddRequest request;
    std::string error;
  };
  AddRequest bad_format = link("https://v.example.com/w");
  bad_format.media = MediaChoice{"-exec", std::nullopt, std::nullopt, std::nullopt};
  AddRequest bad_audio = link("https://v.example.com/w");
  bad_audio.media = MediaChoice{std::nullopt, std::nullopt, "ogg", std::nullopt};
  AddRequest bad_sum = link("https://example.com/f.iso");
  bad_sum.checksum = Checksum{"sha256", std::string(63, 'a'), {}, {}};
  AddRequest bad_torrent = link("torrent-file:/etc/passwd");
  std::vector<Case> cases{
      {link("ftp://example.com/f"), "Only http, https and magnet links are supported"},
      {link("not a link"), "This is not a valid link"},
      {bad_format, "Invalid format selection"},
      {bad_audio, "Invalid audio format"},
      {bad_sum, "Checksum must be MD5, SHA-1, SHA-256 or SHA-512 in hex"},
      {bad_torrent, "Invalid torrent file"},
  };
  for (auto& c : cases) {
    const auto r = add_request(*manager, c.request);
    EXPECT_FALSE(r.download) << c.request.url;
    EXPECT_EQ(r.error, c.error) << c.request.url;
  }
  EXPECT_TRUE(manager->store->downloads.read()->empty());
  std::lock_guard lock(events_mutex);
  EXPECT_TRUE(events.empty());
}

TEST_F(AddTest, HeadersRefererAndLoginsStayOutOfTheRecord) {
  start_manager([](Settings& s) { s.siteLogins = {{"example.com", "alice", "secret"}}; });
  AddRequest r = link("https://files.example.com/f.bin");
  r.pageUrl = "https://example.com/page";
  r.headers = {{" Accept ", " text/html "}, {"Cookie", "a=b"}, {"X-Other", "1"}, {"User-Agent", "UA/1"},
               {"accept-language", "bad\nvalue"}};
  r.connections = 100;
  const auto d = add_paused(r).download.value();
  EXPECT_EQ(d.headers, (std::map<std::string, std::string>{
                           {"accept", "text/html"}, {"referer", "https://example.com/page"}, {"user-agent", "UA/1"}}));
  EXPECT_EQ(d.maxConnections, 32u);
  // The login is added to each request by the transfer, never stored.
  EXPECT_FALSE(d.headers.contains("authorization"));
  EXPECT_FALSE(std::filesystem::exists(data / "downloads.json"));  // the add only marks the list dirty
  EXPECT_TRUE(manager->store->dirty);
  AddRequest zero = link("https://example.com/z.bin");
  zero.connections = 0;
  EXPECT_EQ(add_paused(zero).download->maxConnections, 1u);
}

// The log is attached to bug reports: an added address appears there without the user
// information and the query's tokens, while the record keeps the address whole.
TEST_F(AddTest, TheLogShowsAnAddressWithoutItsSecrets) {
  start_manager();
  log::ScopedCapture capture;
  const auto d = add_paused(link("https://alice:pw-5931@example.com/f.bin?token=tok-8820")).download.value();
  EXPECT_EQ(d.url, "https://alice:pw-5931@example.com/f.bin?token=tok-8820");
  std::vector<std::string> added;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find("pw-5931"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("tok-8820"), std::string::npos) << line.text;
    if (line.text.starts_with("added ")) added.push_back(line.text);
  }
  EXPECT_EQ(added, std::vector<std::string>{"added " + d.id + " Http https://example.com/f.bin?\u2026"});
}

// Values from outside are made writable where they enter the record: the list saved after the
// add loads again with the same record.
TEST_F(AddTest, OutsideValuesAreCleanedOnTheWayIn) {
  start_manager();
  AddRequest r = link("https://example.com/f.bin");
  r.title = std::string("caf\xE9 menu");
  r.description = std::string("note \xFF");
  r.cookieJar = std::vector<JarCookie>{{"example.com", "/", true, false, std::numeric_limits<double>::infinity(), "sid", "v"},
                                       {"example.com", "/", true, false, std::nan(""), "other", "w"}};
  const auto d = add_paused(r).download.value();
  EXPECT_EQ(d.title, "caf\xEF\xBF\xBD menu");
  EXPECT_EQ(d.description, "note \xEF\xBF\xBD");
  ASSERT_EQ(d.cookieJar.size(), 2u);
  EXPECT_EQ(d.cookieJar[0].expires, std::numeric_limits<double>::max());
  EXPECT_EQ(d.cookieJar[1].expires, 0.0);
  persist_downloads(*manager->store);
  const auto reloaded = load_store(data);
  ASSERT_EQ(reloaded->downloads.read()->size(), 1u);
  EXPECT_EQ(reloaded->downloads.read()->front(), d);
}

TEST_F(AddTest, DuplicateRuleAndUniqueTargets) {
  start_manager([](Settings& s) { s.onDuplicate = "skip"; });
  const auto first = add_paused(link("https://example.com/same.bin")).download.value();
  const auto again = add_paused(link("https://example.com/same.bin")).download.value();
  EXPECT_EQ(again.id, first.id);  // the existing record, unchanged
  // A request with a bad format still finds the duplicate first.
  AddRequest bad = link("https://example.com/same.bin");
  bad.media = MediaChoice{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(add_request(*manager, bad).download->id, first.id);
  // A failed record does not count; the new one gets its own target name.
  update_download(*manager->store, first.id, [](Download& d) { d.status = DownloadStatus::Failed; });
  const auto second = add_paused(link("https://example.com/same.bin")).download.value();
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.fileName, "same (2).bin");
}

// The add path keeps its own record of taken names and present links beside the list; a change
// made to the list elsewhere must show in the very next add.
TEST_F(AddTest, ChangesMadeElsewhereReachTheNextAdd) {
  struct Case {
    const char* name;
    std::function<void(DownloadList&)> change;  // applied to the list after "x.bin" was added three times
    std::string expected;                       // the next "x.bin" gets this name
  };
  const auto with_name = [](const std::string& file) {
    return [file](Download& d) { return d.fileName == file; };
  };
  const std::vector<Case> cases{
      {"nothing changed", [](DownloadList&) {}, "x (4).bin"},
      {"the plain name finished",
       [&](DownloadList& l) { std::find_if(l.begin(), l.end(), with_name("x.bin"))->status = DownloadStatus::Completed; },
       "x.bin"},
      {"a numbered name finished",
       [&](DownloadList& l) {
         std::find_if(l.begin(), l.end(), with_name("x (2).bin"))->status = DownloadStatus::Seeding;
       },
       "x (2).bin"},
      {"a numbered name was removed",
       [&](DownloadList& l) { std::erase_if(l, with_name("x (2).bin")); }, "x (2).bin"},
      {"a record was renamed onto the next number",
       [&](DownloadList& l) { std::find_if(l.begin(), l.end(), with_name("x (3).bin"))->fileName = "x (4).bin"; },
       "x (3).bin"},
      {"another record took the next number",
       [&](DownloadList& l) {
         Download other;
         other.fileName = "x (4).bin";
         other.dir = l.front().dir;
         other.status = DownloadStatus::Paused;
         l.push_back(other);
       },
       "x (5).bin"},
  };
  start_manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->store->downloads.write()->clear();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_paused(link("https://example.com/x.bin")).download);
    c.change(*manager->store->downloads.write());
    EXPECT_EQ(add_paused(link("https://example.com/x.bin")).download->fileName, c.expected);
  }

  // The duplicate rule sees records that left the list or came into it by other ways.
  settings([](Settings& s) { s.onDuplicate = "skip"; });
  manager->store->downloads.write()->clear();
  const auto first = add_paused(link("https://example.com/d.bin")).download.value();
  manager->store->downloads.write()->clear();
  EXPECT_NE(add_paused(link("https://example.com/d.bin")).download->id, first.id);
  manager->store->downloads.write()->push_back(first);
  Download planted = first;
  planted.id = "planted";
  planted.url = "https://example.com/p.bin";
  manager->store->downloads.write()->push_front(planted);
  EXPECT_EQ(add_paused(link("https://example.com/p.bin")).download->id, "planted");
}

// Adding many links looks the list through once, not once per link: a big import onto a big
// list builds the add path's lookups a single time. Names and the duplicate rule still hold.
TEST_F(AddTest, ManyAddsBuildTheLookupsOnce) {
  start_manager([](Settings& s) { s.onDuplicate = "skip"; });
  {
    auto list = manager->store->downloads.write();
    for (int i = 0; i < 5000; ++i) {
      Download d;
      d.id = "old-" + std::to_string(i);
      d.url = "https://example.com/old/" + std::to_string(i);
      d.fileName = "get" + (i == 0 ? std::string() : " (" + std::to_string(i + 1) + ")");
      d.dir = downloads.string();
      d.status = i % 3 ? DownloadStatus::Paused : DownloadStatus::Completed;
      list->push_back(std::move(d));
    }
  }
  const auto before = manager->add_index.rebuilds();
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    // Every link is named "get"; each tenth is one already in the list.
    const std::string url = i % 10 ? "https://example.com/get?n=" + std::to_string(i)
                                   : "https://example.com/old/" + std::to_string(i);
    auto added = add_paused(link(url));
    ASSERT_TRUE(added.download) << added.error;
    if (i % 10 == 0) EXPECT_EQ(added.download->id, "old-" + std::to_string(i));
    else names.push_back(added.download->fileName);
  }
  EXPECT_LE(manager->add_index.rebuilds() - before, 1u);
  EXPECT_EQ(manager->store->downloads.read()->size(), 5000u + 1800u);
  // Completed records leave their names free: get, get (4), get (7), ... come first.
  ASSERT_EQ(names.size(), 1800u);
  EXPECT_EQ(names[0], "get");
  EXPECT_EQ(names[1], "get (4)");
  EXPECT_EQ(names[2], "get (7)");
  EXPECT_EQ(names.back(), "get (" + std::to_string(5000 + 1800 - 1667) + ")");
}

// Adds between other changes of a long list (a pause, a resume, a removal) keep the lookups the
// changes themselves updated, and a name a removal freed is given again.
TEST_F(AddTest, AddsBetweenOtherChangesKeepTheLookups) {
  start_manager();
  EXPECT_EQ(manager->add_index.rebuilds(), 1u) << "the start builds the lookups, not the first add";
  {
    auto list = manager->store->downloads.write();
    for (int i = 0; i < 3000; ++i) list->push_back(old_record(i));
  }
  (void)add_paused(link("https://example.com/first.bin"));
  const auto before = manager->add_index.rebuilds();
  const auto sums_before = manager->add_index.sums();
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const auto id = "old-" + std::to_string(i);
    switch (i % 4) {
      // Failed rather than queued: a queue run would start jobs, whose own writes come at any time.
      case 0: (void)set_download_status(*manager, id, DownloadStatus::Failed, "refused"); break;
      case 1: pause_download(*manager, id); break;
      case 2: run(remove_download(manager, id, false)); break;
      case 3:
        (void)update_and_announce(*manager, id, [](Download& d) { d.description = "a note"; });
        break;
    }
    auto added = add_paused(link("https://example.com/again?n=" + std::to_string(i)));
    ASSERT_TRUE(added.download) << added.error;
    names.push_back(added.download->fileName);
  }
  EXPECT_EQ(manager->add_index.rebuilds(), before) << "a change that is not an add built the lookups again";
  EXPECT_EQ(manager->add_index.sums(), sums_before) << "a change that said what it did was looked for in the whole list";
  // Every "again" but the first got a number; the numbers follow each other.
  EXPECT_EQ(names[0], "again");
  EXPECT_EQ(names[1], "again (2)");
  EXPECT_EQ(names.back(), "again (40)");
  // The removed record's name is free again for a link of that name.
  EXPECT_EQ(add_paused(link("https://example.com/old-2.bin")).download->fileName, "old-2.bin");
  EXPECT_EQ(add_paused(link("https://example.com/old-3.bin")).download->fileName, "old-3 (2).bin");
  // A name changed round the notes, right after a change that said what it did, is still found:
  // the name it left is free, the one it took is not given again.
  pause_download(*manager, "old-5");
  update_download(*manager->store, "old-4", [](Download& d) { d.fileName = "taken.bin"; });
  EXPECT_EQ(add_paused(link("https://example.com/old-4.bin")).download->fileName, "old-4.bin");
  EXPECT_EQ(add_paused(link("https://example.com/taken.bin")).download->fileName, "taken (2).bin");
}

// The queue's shortcut (no queued record, nothing to look for) follows the statuses that the
// changes themselves report: a record queued, paused again or removed while queued.
TEST_F(AddTest, TheQueuedCountFollowsTheChanges) {
  start_manager();
  {
    auto list = manager->store->downloads.write();
    for (int i = 0; i < 100; ++i) {
      Download d = old_record(i);
      // Due only in an hour: a queued one is not started meanwhile.
      d.priority = manager->now_ms() + 3'600'000;
      list->push_back(std::move(d));
    }
  }
  (void)add_paused(link("https://example.com/first.bin"));
  const auto none_queued = [&] { return manager->add_index.knows_none_queued(manager->store->downloads.read().writes()); };
  EXPECT_TRUE(none_queued());
  (void)set_download_status(*manager, "old-1", DownloadStatus::Queued, std::nullopt);
  (void)set_download_status(*manager, "old-2", DownloadStatus::Queued, std::nullopt);
  EXPECT_FALSE(none_queued());
  (void)set_download_status(*manager, "old-1", DownloadStatus::Paused, std::nullopt);
  EXPECT_FALSE(none_queued()) << "old-2 is still queued";
  (void)update_and_announce(*manager, "old-2", [](Download& d) { d.description = "still queued"; });
  EXPECT_FALSE(none_queued());
  run(remove_download(manager, "old-2", false));
  EXPECT_TRUE(none_queued());
  // A write that says nothing leaves the count unknown.
  update_download(*manager->store, "old-3", [](Download& d) { d.status = DownloadStatus::Queued; });
  EXPECT_FALSE(none_queued());
}

TEST_F(AddTest, StatusRules) {
  start_manager();
  const auto d = add_paused(link("https://example.com/s.bin")).download.value();
  update_download(*manager->store, d.id, [](Download& r) {
    r.speed = 5;
    r.eta = 9;
    r.connections = 3;
    r.error = "old";
  });
  manager->store->dirty = false;
  EXPECT_FALSE(set_download_status(*manager, "unknown", DownloadStatus::Completed, std::nullopt));
  EXPECT_FALSE(manager->store->dirty);

  const auto downloading = set_download_status(*manager, d.id, DownloadStatus::Downloading, std::nullopt).value();
  EXPECT_EQ(downloading.speed, 5u);
  EXPECT_EQ(downloading.connections, 3u);
  EXPECT_FALSE(downloading.finishedAt);
  EXPECT_FALSE(downloading.error);

  const auto done = set_download_status(*manager, d.id, DownloadStatus::Completed, std::nullopt).value();
  EXPECT_EQ(done.speed, 0u);
  EXPECT_EQ(done.connections, 0u);
  EXPECT_FALSE(done.eta);
  EXPECT_TRUE(done.finishedAt);
  EXPECT_TRUE(manager->store->dirty);

  // Resume acts on paused and failed records only.
  const auto upserts = [&] {
    std::lock_guard lock(events_mutex);
    return events.size();
  };
  const auto before = upserts();
  resume_download(*manager, d.id);
  EXPECT_EQ(upserts(), before);
  update_download(*manager->store, d.id, [](Download& r) {
    r.status = DownloadStatus::Failed;
    r.retries = 3;
    r.queue = "scheduled";  // keeps it from starting here
  });
  resume_download(*manager, d.id);
  const auto resumed = record(d.id).value();
  EXPECT_EQ(resumed.status, DownloadStatus::Queued);
  EXPECT_EQ(resumed.retries, 0u);
  EXPECT_FALSE(resumed.error);
  EXPECT_GE(resumed.priority, d.priority);
  // Pausing: queued and failed become paused, on disk when the pause returns; a completed
  // record stays as it is, and a pause that changes nothing writes nothing.
  pause_download(*manager, d.id);
  EXPECT_EQ(record(d.id)->status, DownloadStatus::Paused);
  EXPECT_EQ(load_store(data)->downloads.read()->front().status, DownloadStatus::Paused);
  update_download(*manager->store, d.id, [](Download& r) { r.status = DownloadStatus::Completed; });
  persist_downloads(*manager->store);
  const auto written = std::filesystem::last_write_time(data / "downloads.json");
  pause_download(*manager, d.id);
  EXPECT_EQ(record(d.id)->status, DownloadStatus::Completed);
  EXPECT_EQ(std::filesystem::last_write_time(data / "downloads.json"), written);
  for (const auto& e : std::filesystem::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with(kJournalFilePrefix)) << e.path();
}

TEST_F(AddTest, StartUpRequeuesInterruptedRecords) {
  start_manager();
  std::vector<std::pair<DownloadStatus, DownloadStatus>> cases{
      {DownloadStatus::Probing, DownloadStatus::Queued},     {DownloadStatus::Downloading, DownloadStatus::Queued},
      {DownloadStatus::Merging, DownloadStatus::Queued},     {DownloadStatus::Verifying, DownloadStatus::Queued},
      {DownloadStatus::Seeding, DownloadStatus::Completed},  {DownloadStatus::Paused, DownloadStatus::Paused},
      {DownloadStatus::Failed, DownloadStatus::Failed},      {DownloadStatus::Completed, DownloadStatus::Completed}};
  std::vector<std::string> ids;
  for (const auto& [from, to] : cases) {
    auto d = add_paused(link("https://example.com/r" + std::to_string(ids.size()))).download.value();
    update_download(*manager->store, d.id, [&, from = from](Download& r) {
      r.status = from;
      r.speed = 7;
      r.connections = 2;
      r.queue = "scheduled";
    });
    ids.push_back(d.id);
  }
  persist_downloads(*manager->store);
  manager.reset();
  start_manager();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto r = record(ids[i]).value();
    EXPECT_EQ(r.status, cases[i].second) << i;
    if (cases[i].second == DownloadStatus::Queued) {
      EXPECT_EQ(r.speed + r.connections, 0u);
    }
  }
  EXPECT_TRUE(manager->store->dirty);
}

TEST_F(AddTest, VerifyCommand) {
  serve("/v.bin", 3000, 9);
  start_manager();
  const auto d = add("/v.bin");
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
  ASSERT_TRUE(wait_no_jobs());
  const auto sum = sha256_hex(test_bytes(3000, 9));
  struct Case {
    std::string algo;
    std::optional<std::string> expected;
    std::string error;
    std::optional<bool> ok;
  } cases[] = {
      {"SHA-256", sum, "Unknown algorithm", std::nullopt},
      {"sha256", "abc", "That hash does not look right for this algorithm", std::nullopt},
      {"sha256", "  ", "", std::nullopt},
      {"sha256", sum, "", true},
      {"sha256", std::string(64, '0'), "", false},
  };
  for (const auto& c : cases) {
    const auto r = run(verify_command(manager, d.id, c.algo, c.expected));
    EXPECT_EQ(r.error, c.error) << c.algo;
    if (!c.error.empty()) continue;
    ASSERT_TRUE(r.checksum);
    EXPECT_EQ(r.checksum->actual, sum);
    EXPECT_EQ(r.checksum->ok, c.ok);
    EXPECT_EQ(record(d.id)->status, DownloadStatus::Completed);
    EXPECT_EQ(record(d.id)->error.has_value(), c.ok == false);
  }
  update_download(*manager->store, d.id, [](Download& r) { r.status = DownloadStatus::Paused; });
  EXPECT_EQ(run(verify_command(manager, d.id, "md5", std::nullopt)).error, "Finish the download first");
  EXPECT_EQ(run(verify_command(manager, "nope", "md5", std::nullopt)).error, "Finish the download first");
}

TEST_F(AddTest, KeepServerDate) {
  auto file = serve("/dated.bin", 2000);
  file->options.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  start_manager([](Settings& s) { s.keepServerDate = true; });
  const auto d = add("/dated.bin");
  ASSERT_TRUE(wait_status(d.id, DownloadStatus::Completed));
  const auto when = std::filesystem::last_write_time(downloads / "dated.bin");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(when).time_since_epoch())
                           .count();
  EXPECT_EQ(seconds, 784111777);
}

// A video run works in a folder of its own under temp, named after the record's identifier and
// removed whole at the end: an identifier that is not of our forms names no folder, and the run
// refuses before the engine starts (".." would have made that folder the data folder itself).
TEST_F(AddTest, MediaRunWithAMalformedIdentifierTouchesNoFolder) {
  start_manager();
  const auto engine = manager->binDir / "yt-dlp";
  std::filesystem::create_directories(engine.parent_path());
  std::ofstream(engine) << "#!/bin/sh\nout=\"\"; prev=\"\"\nfor a in \"$@\"; do\n"
                           "  if [ \"$prev\" = \"-P\" ] && [ -z \"$out\" ]; then out=\"$a\"; fi; prev=\"$a\"\ndone\n"
                           "printf data > \"$out/clip.mp4\"; echo \"VLFILE $out/clip.mp4\"\n";
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  std::ofstream(data / "keep.txt") << "kept";
  Download record;
  record.id = "..";
  record.kind = DownloadKind::Media;
  record.url = "https://video.example/watch?v=1";
  record.dir = downloads.string();
  record.fileName = "clip.mp4";
  const auto outcome = asio::co_spawn(runtime.new_strand(),
                                      run_media_transfer(record, manager, std::make_shared<CancelSignal>()),
                                      asio::use_future)
                           .get();
  EXPECT_EQ(outcome.kind, TransferOutcome::Kind::failed);
  EXPECT_EQ(outcome.message, "Invalid download identifier");
  EXPECT_TRUE(std::filesystem::exists(data / "keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(downloads / "clip.mp4")) << "the engine ran";
}
