// The torrent engine on its own, on loopback: the trackers a torrent is given, read back from
// the resume data the engine writes for it; when a snapshot carries the file list; what a
// torrent may make on disk, and where; how deep its folders may nest; the names a restart gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

#include "support/need_tool.h"
#include "torrent/engine.h"
#include "torrent_peers.h"

namespace velloran::testing {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Pauses the torrent, which writes its resume data afresh (trackers and peer limit included),
// and returns what was written; empty when nothing came.
std::string resume_after_pause(torrent::Engine& engine, const std::filesystem::path& state_dir, const std::string& hash) {
  const auto resume = state_dir / (hash + ".resume");
  std::filesystem::remove(resume);
  engine.pause(hash);
  for (int i = 0; i < 250 && !std::filesystem::exists(resume); ++i) {
    engine.handle_alerts();
    std::this_thread::sleep_for(20ms);
  }
  return read_all(resume);
}

TEST(TorrentEngine, PrivateTorrentsGetNoExtraTrackers) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-engine-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Nothing listens on either address; no announce gets an answer, and none leaves 127.0.0.1.
  const std::string own = "http://127.0.0.1:9/own/announce";
  const std::string extra = "http://127.0.0.1:9/extra/announce";
  torrent::SessionOptions options;
  options.default_dir = dir / "downloads";
  options.state_dir = dir / "state";
  options.local_only = true;
  options.extra_trackers = {extra};
  options.client_name = "test";
  std::string error;
  auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
  ASSERT_TRUE(engine) << error;

  struct Case {
    std::string name;
    bool is_private;
  };
  for (const auto& c : {Case{"public", false}, Case{"private", true}}) {
    SCOPED_TRACE(c.name);
    TorrentRecipe recipe{c.name, {{"a.bin", 64 * 1024, 1}, {"b.bin", 32 * 1024, 2}}};
    recipe.is_private = c.is_private;
    recipe.v1_only = true;
    recipe.trackers = {own};
    const auto made = make_torrent(dir / "seed", recipe);
    torrent::AddSpec spec;
    spec.bytes = made.bytes;
    spec.save_path = dir / "downloads" / c.name;
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    const auto saved = resume_after_pause(*engine, options.state_dir, added.info_hash);
    ASSERT_FALSE(saved.empty());
    EXPECT_NE(saved.find(own), std::string::npos) << "the torrent's own tracker";
    EXPECT_EQ(saved.find(extra) != std::string::npos, !c.is_private) << "the extra tracker";
  }
  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// The extra trackers and the peer limit are start options: a torrent restored from its saved
// state takes those of the start that restores it, as a newly added one would.
TEST(TorrentEngine, RestoredTorrentsTakeTheTrackersAndPeerLimitOfTheirStart) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-restore-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string own = "http://127.0.0.1:9/own/announce";
  const std::string extra = "http://127.0.0.1:9/extra/announce";
  TorrentRecipe recipe{"restored", {{"a.bin", 64 * 1024, 1}}};
  recipe.v1_only = true;
  recipe.trackers = {own};
  const auto made = make_torrent(dir / "seed", recipe);

  struct Start {
    bool extras;
    std::uint32_t peer_limit;
  };
  bool first = true;
  for (const auto& start : {Start{true, 0}, Start{false, 7}, Start{true, 0}}) {
    SCOPED_TRACE(std::string("extras ") + (start.extras ? "on" : "off") + ", peer limit " +
                 std::to_string(start.peer_limit));
    torrent::SessionOptions options;
    options.default_dir = dir / "downloads";
    options.state_dir = dir / "state";
    options.local_only = true;
    options.known_extra_trackers = {extra};
    if (start.extras) options.extra_trackers = {extra};
    options.peer_limit = start.peer_limit;
    options.client_name = "test";
    std::string error;
    auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
    ASSERT_TRUE(engine) << error;
    if (first) {
      torrent::AddSpec spec;
      spec.bytes = made.bytes;
      spec.save_path = dir / "downloads" / "restored";
      ASSERT_EQ(engine->add(spec).kind, torrent::AddOutcome::Kind::added);
      first = false;
    }
    const auto saved = resume_after_pause(*engine, options.state_dir, made.info_hash);
    ASSERT_FALSE(saved.empty());
    EXPECT_NE(saved.find(own), std::string::npos) << "the torrent's own tracker stays";
    EXPECT_EQ(saved.find(extra) != std::string::npos, start.extras) << "the extra tracker";
    EXPECT_EQ(saved.find("15:max_connectionsi7e") != std::string::npos, start.peer_limit == 7) << "the peer limit";
    engine->close();
  }
  std::filesystem::remove_all(dir);
}

// A torrent's snapshot carries its file list only for a caller that does not hold the list's
// current revision: a transfer polling a torrent of many files does not copy the list each time.
TEST(TorrentEngine, SnapshotCarriesTheFileListOnlyWhenTheCallerLacksIt) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-revision-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  torrent::SessionOptions options;
  options.default_dir = dir / "downloads";
  options.state_dir = dir / "state";
  options.local_only = true;
  options.client_name = "test";
  std::string error;
  auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
  ASSERT_TRUE(engine) << error;

  std::vector<std::string> hashes;
  for (const std::string name : {"first", "second"}) {
    TorrentRecipe recipe{name, {{"a.bin", 32 * 1024, 1}, {"b.bin", 16 * 1024, 2}, {"c.bin", 16 * 1024, 3}}};
    recipe.v1_only = true;
    const auto made = make_torrent(dir / "seed", recipe);
    torrent::AddSpec spec;
    spec.bytes = made.bytes;
    spec.save_path = dir / "downloads" / name;
    spec.selection = std::vector<std::uint64_t>{0, 2};
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    hashes.push_back(added.info_hash);
  }

  const auto full = engine->stats(hashes[0]);
  ASSERT_TRUE(full);
  ASSERT_NE(full->files_revision, 0u);
  ASSERT_EQ(full->files.size(), 3u);
  EXPECT_TRUE(full->files[0].selected);
  EXPECT_FALSE(full->files[1].selected);
  EXPECT_TRUE(full->files[2].selected);
  struct Case {
    std::string name;
    std::uint64_t known;
    bool with_files;
  };
  for (const auto& c : {Case{"holds none", 0, true}, Case{"holds this revision", full->files_revision, false},
                        Case{"holds an older one", full->files_revision - 1, true},
                        Case{"wants none", torrent::kWithoutFiles, false}}) {
    SCOPED_TRACE(c.name);
    const auto snap = engine->stats(hashes[0], c.known);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->files_revision, full->files_revision);
    EXPECT_EQ(snap->files, c.with_files ? full->files : std::vector<TorrentFile>{});
    // Everything else comes every time.
    EXPECT_EQ(snap->name, full->name);
    EXPECT_EQ(snap->total, full->total);
  }
  // Each torrent's list has a revision of its own.
  const auto other = engine->stats(hashes[1], full->files_revision);
  ASSERT_TRUE(other);
  EXPECT_NE(other->files_revision, full->files_revision);
  EXPECT_EQ(other->files.size(), 3u);

  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// Calls the engine's alert handling until `done` holds; false when `limit` ran out first.
bool pump_until(torrent::Engine& engine, const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    engine.handle_alerts();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  engine.handle_alerts();
  return done();
}


std::vector<std::string> links_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_symlink()) out.push_back(it->path().lexically_relative(dir).generic_string());
  return out;
}

// What a wait that ran out saw of its torrent: how far it got, and what held it (an error of the
// engine's, a pause, no peer left), which tell a stalled download from a slow one.
std::string seen(const std::optional<torrent::TorrentSnapshot>& snap) {
  if (!snap) return "gone from the session";
  return std::to_string(snap->progress) + " of " + std::to_string(snap->total) + " bytes, " +
         std::to_string(snap->peers) + " peers, " + (snap->paused ? "paused" : "running") + ", " +
         snap->error.value_or("no error");
}

torrent::SessionOptions local_options(const std::filesystem::path& dir) {
  torrent::SessionOptions options;
  options.default_dir = dir / "downloads";
  options.state_dir = dir / "state";
  options.local_only = true;
  options.client_name = "test";
  return options;
}

// A torrent's links (attribute "l") against the folder it is saved in. The engine would make each
// link where the torrent's own names put it, relative to that place, and the names the program
// gives the files differ (empty folders dropped, "x." read as "x"): moved to its cleaned name,
// the first link below would climb three levels too far, to <dir>/sub; the second, left where
// the engine made it, is the folder "_/x" that the payload's cleaned path goes through. Nothing
// may be written or made outside the download folder, whether the names come with the
// metadata of a magnet or with the .torrent file; no link is made at all, and every file with
// data arrives whole under its cleaned name.
TEST(TorrentEngine, LinksOfATorrentAreNotMadeAndNothingLandsOutsideItsFolder) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-links-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto outside = dir / "sub";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "sentinel.txt") << "untouched";

  TinyTracker tracker;
  PeerSession seeder;
  // One torrent for each way in (the bytes of the payload tell them apart).
  const auto make = [&](const std::string& way, unsigned seed) {
    RawTorrent raw;
    raw.name = "T";
    raw.trackers = {tracker.announce_url()};
    raw.files = {
        RawFile{{"", "x"}, 0, 1, std::vector<std::string>{"out"}},
        RawFile{{"", "", "", "out"}, 0, 2, std::vector<std::string>{"sub"}},
        RawFile{{"_", "x.", "payload.desktop"}, 100, seed, std::nullopt},
        RawFile{{"out", "keep.bin"}, 40000, seed + 1, std::nullopt},
        RawFile{{"sub", "e"}, 0, 5, std::nullopt},
    };
    auto made = make_raw_torrent(dir / "seed" / way, raw);
    seeder.add(made, dir / "seed" / way);
    return made;
  };

  auto options = local_options(dir);
  std::string error;
  auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
  ASSERT_TRUE(engine) << error;

  struct Case {
    std::string name;
    bool magnet;
  };
  unsigned seed = 10;
  for (const auto& c : {Case{"magnet", true}, Case{"file", false}}) {
    SCOPED_TRACE(c.name);
    const auto made = make(c.name, seed += 10);
    ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
    const auto save = dir / "dl" / c.name;
    torrent::AddSpec spec;
    if (c.magnet) spec.magnet = made.magnet(seeder.port());
    else spec.bytes = made.bytes;
    spec.save_path = save;
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    std::optional<torrent::TorrentSnapshot> snap;
    EXPECT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(added.info_hash);
      return !snap || snap->error || (snap->finished && snap->total > 0);
    })) << "the download did not finish";
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->error) << *snap->error;

    EXPECT_EQ(entries_under(outside), std::set<std::string>{"sentinel.txt"});
    EXPECT_EQ(read_all(outside / "sentinel.txt"), "untouched");
    EXPECT_EQ(links_under(save), std::vector<std::string>{});
    // The links are no files of the list; the files with data are whole where the list says.
    std::set<std::uint64_t> listed;
    for (const auto& f : snap->files) {
      listed.insert(f.index);
      const auto path = save / "T" / f.name;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << f.name;
    }
    EXPECT_EQ(listed, (std::set<std::uint64_t>{2, 3, 4}));
    const std::map<std::uint64_t, std::string> keys{{2, "_/x./payload.desktop"}, {3, "out/keep.bin"}};
    for (const auto& f : snap->files)
      if (const auto key = keys.find(f.index); key != keys.end()) {
        EXPECT_EQ(sha256_file(save / "T" / f.name), made.sha256.at(key->second)) << f.name;
      }
  }
  // Nothing was made beside the folders the test made.
  EXPECT_EQ(entries_under(dir).count("sub/payload.desktop"), 0u);
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"dl", "seed", "state", "sub"}));
  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// A magnet's preview and a magnet refused for its names: the engine learns the names only with
// the metadata, and neither may leave anything on disk, neither the empty files nor the links
// the torrent declares, in the session's folder or in the download folder.
TEST(TorrentEngine, APreviewAndARefusedMagnetLeaveNothingOnDisk) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-nothing-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  const auto make = [&](const std::string& name, bool hostile) {
    RawTorrent raw;
    raw.name = name;
    raw.trackers = {tracker.announce_url()};
    raw.files = {
        RawFile{{"empty", "a.txt"}, 0, 1, std::nullopt},
        RawFile{{"link"}, 0, 2, std::vector<std::string>{"empty"}},
        RawFile{{hostile ? ".." : "data", "b.bin"}, 30000, 3, std::nullopt},
    };
    return make_raw_torrent(dir / "seed", raw);
  };
  const auto previewed = make("previewed", false);
  const auto hostile = make("hostile", true);
  PeerSession seeder;
  for (const auto* m : {&previewed, &hostile}) {
    seeder.add(*m, dir / "seed");
    ASSERT_TRUE(seeder.wait_seeding(m->info_hash, 20s));
  }
  auto options = local_options(dir);
  std::string error;
  auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
  ASSERT_TRUE(engine) << error;

  {
    SCOPED_TRACE("preview");
    std::optional<torrent::InfoResult> result;
    engine->fetch_metadata(previewed.magnet(seeder.port()), [&](torrent::InfoResult r) { result = std::move(r); });
    ASSERT_TRUE(pump_until(*engine, [&] { return result.has_value(); }));
    ASSERT_TRUE(result->info) << result->error;
    std::set<std::uint64_t> listed;
    for (const auto& f : result->info->files) listed.insert(f.index);
    EXPECT_EQ(listed, (std::set<std::uint64_t>{0, 2})) << "a link is no file of the list";
    // The temporary add is gone.
    EXPECT_TRUE(pump_until(*engine, [&] { return !engine->stats(previewed.info_hash); }));
    EXPECT_EQ(entries_under(options.state_dir / "probe"), std::set<std::string>{});
  }
  {
    SCOPED_TRACE("refused");
    torrent::AddSpec spec;
    spec.magnet = hostile.magnet(seeder.port());
    spec.save_path = dir / "dl" / "hostile";
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    std::optional<torrent::TorrentSnapshot> snap;
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(added.info_hash);
      return snap && snap->error;
    }));
    EXPECT_EQ(*snap->error, torrent::kHostilePaths);
    EXPECT_EQ(entries_under(dir / "dl"), std::set<std::string>{});

    // A restart restores it refused, and still lays nothing out; what a preview of an earlier
    // version left goes.
    bool saved = false;
    engine->save_all([&] { saved = true; });
    ASSERT_TRUE(pump_until(*engine, [&] { return saved; }));
    ASSERT_TRUE(std::filesystem::exists(options.state_dir / (added.info_hash + ".resume")));
    engine->close();
    std::filesystem::create_directories(options.state_dir / "probe" / "old");
    std::ofstream(options.state_dir / "probe" / "old" / "empty.txt");
    engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
    ASSERT_TRUE(engine) << error;
    EXPECT_FALSE(std::filesystem::exists(options.state_dir / "probe"));
    engine->resume_if_paused(added.info_hash);
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(added.info_hash);
      return snap && snap->error;
    }));
    EXPECT_EQ(*snap->error, torrent::kHostilePaths);
    EXPECT_EQ(entries_under(dir / "dl"), std::set<std::string>{});
    bool removed = false;
    engine->remove(added.info_hash, true, [&] { removed = true; });
    ASSERT_TRUE(pump_until(*engine, [&] { return removed; }));
    EXPECT_EQ(entries_under(dir / "dl"), std::set<std::string>{});
  }
  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// Deep folders are not hostile: every form of metadata (version 1, version 2, hybrid) has the
// same limit, well inside what the engine reads.
TEST(TorrentEngine, FolderDepthHasOneLimitForEveryForm) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-depth-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  struct Form {
    std::string name;
    bool v1_only, v2_only;
  };
  for (const auto& form : {Form{"v1", true, false}, Form{"v2", false, true}, Form{"hybrid", false, false}}) {
    for (const std::size_t depth : {std::size_t{70}, torrent::kMaxFolderDepth, torrent::kMaxFolderDepth + 1}) {
      SCOPED_TRACE(form.name + ", " + std::to_string(depth) + " folders");
      std::string path;
      for (std::size_t i = 0; i < depth; ++i) path += "d/";
      path += "f.bin";
      TorrentRecipe recipe{"deep", {{path, 16 * 1024, 1}, {"top.bin", 16 * 1024, 2}}};
      recipe.piece_size = 16 * 1024;
      recipe.v1_only = form.v1_only;
      recipe.v2_only = form.v2_only;
      const auto made = make_torrent(dir / (form.name + std::to_string(depth)), recipe);
      const auto parsed = torrent::parse_torrent_file(made.bytes);
      if (depth <= torrent::kMaxFolderDepth) {
        ASSERT_TRUE(parsed.info) << parsed.error;
        std::set<std::string> names;
        for (const auto& f : parsed.info->files) names.insert(f.name);
        EXPECT_EQ(names, (std::set<std::string>{path, "top.bin"}));
      } else {
        EXPECT_FALSE(parsed.info);
        EXPECT_EQ(parsed.error, torrent::kTooDeep);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// The names of a torrent that declares their encoding (here windows-1251, which a guess from
// these few bytes would not find): after the session stops and starts again, the file list is
// the one the add gave, which is what lies on disk.
TEST(TorrentEngine, DeclaredEncodingOfNamesSurvivesARestart) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-encoding-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  RawTorrent raw{"caf\xE9", {{{"caf\xE9.bin"}, 16 * 1024, 1}, {{"men\xFC", "caf\xE9 cr\xE8me.txt"}, 8 * 1024, 2}}};
  raw.encoding = "windows-1251";
  const auto made = make_raw_torrent(dir / "seed", raw);
  const std::vector<std::string> expected = {"cafй.bin", "menь/cafй crиme.txt"};

  torrent::SessionOptions options;
  options.default_dir = dir / "downloads";
  options.state_dir = dir / "state";
  options.local_only = true;
  options.client_name = "test";
  const auto names = [&](torrent::Engine& engine) {
    std::vector<std::string> out;
    if (const auto snap = engine.stats(made.info_hash))
      for (const auto& f : snap->files) out.push_back(f.name);
    return out;
  };
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "added" : "restored");
    std::string error;
    auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
    ASSERT_TRUE(engine) << error;
    if (first) {
      torrent::AddSpec spec;
      spec.bytes = made.bytes;
      spec.save_path = dir / "downloads" / "cafe";
      ASSERT_EQ(engine->add(spec).kind, torrent::AddOutcome::Kind::added);
      ASSERT_FALSE(resume_after_pause(*engine, options.state_dir, made.info_hash).empty());
    }
    EXPECT_EQ(names(*engine), expected);
    engine->close();
  }
  std::filesystem::remove_all(dir);
}

// What a download writes is the seed's bytes, whichever way its pieces reach the disk: held in
// memory and written whole (a piece inside one chosen file of a version-1 torrent), block by
// block by the engine (pieces across files, next to a file not chosen, of a hybrid torrent with
// its pad files, or too large to hold), and when a pause comes with pieces half received.
TEST(TorrentEngine, DownloadedFilesHoldTheSeedsBytesInEveryLayout) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-layouts-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  PeerSession seeder;
  std::string error;
  torrent::TorrentTimes times;
  times.peer_reconnect = 1s;  // the seed is dialled again soon after the resume
  auto engine = torrent::Engine::create(local_options(dir), times, error);
  ASSERT_TRUE(engine) << error;

  struct Case {
    std::string name;
    std::vector<SeedFile> files;
    int piece_size;
    bool v1_only;
    std::optional<std::vector<std::uint64_t>> selection;
    bool pause_midway;
  };
  const std::vector<Case> cases = {
      {"one file, its last piece short", {{"a.bin", 1024 * 1024 + 123, 1}}, 64 * 1024, true, std::nullopt, false},
      {"files across piece edges, one not chosen",
       {{"a.bin", 40 * 1024, 2}, {"b.bin", 100 * 1024 + 7, 3}, {"c.bin", 5 * 1024, 4}, {"d.bin", 200 * 1024, 5}},
       32 * 1024, true, std::vector<std::uint64_t>{0, 1, 3}, false},
      {"hybrid with pad files", {{"a.bin", 300 * 1024 + 5, 6}, {"b.bin", 70 * 1024, 7}}, 64 * 1024, false,
       std::nullopt, false},
      {"pieces larger than the memory allowed", {{"a.bin", 12 * 1024 * 1024, 8}}, 4 * 1024 * 1024, true,
       std::nullopt, false},
      {"paused with pieces half received", {{"a.bin", 1536 * 1024, 9}, {"b.bin", 512 * 1024, 10}}, 256 * 1024, true,
       std::nullopt, true},
      // Held in runs of 1 MiB: the pause writes out the runs begun, the rest comes after it.
      {"paused with large pieces half received", {{"a.bin", 6 * 1024 * 1024 + 5, 12}}, 4 * 1024 * 1024, true,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentRecipe recipe{"t" + std::to_string(&c - cases.data()), c.files};
    recipe.piece_size = c.piece_size;
    recipe.v1_only = c.v1_only;
    recipe.trackers = {tracker.announce_url()};
    const auto made = make_torrent(dir / "seed", recipe);
    seeder.add(made, dir / "seed");
    ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
    // Slow enough for a pause to find pieces half received (the pause comes once a first piece
    // is had, within about two seconds).
    seeder.set_upload_limit(c.pause_midway ? std::max(256 * 1024, c.piece_size / 2) : 0);

    torrent::AddSpec spec;
    spec.bytes = made.bytes;
    spec.save_path = dir / "downloads" / recipe.name;
    spec.selection = c.selection;
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    const auto hash = added.info_hash;
    std::optional<torrent::TorrentSnapshot> snap;
    const auto look = [&] {
      snap = engine->stats(hash, torrent::kWithoutFiles);
      return snap && (snap->finished || snap->error);
    };
    if (c.pause_midway) {
      ASSERT_TRUE(pump_until(*engine, [&] {
        snap = engine->stats(hash, torrent::kWithoutFiles);
        return snap && snap->progress >= 256 * 1024;
      }));
      engine->pause(hash);
      ASSERT_TRUE(pump_until(*engine, [&] {
        snap = engine->stats(hash, torrent::kWithoutFiles);
        return snap && snap->paused;
      }));
      seeder.set_upload_limit(0);
      engine->resume_if_paused(hash);
    }
    ASSERT_TRUE(pump_until(*engine, look, 60s)) << (snap ? snap->progress : 0) << " bytes";
    ASSERT_FALSE(snap->error) << *snap->error;
    const auto folder = spec.save_path / recipe.name;
    for (std::uint64_t i = 0; i < c.files.size(); ++i) {
      if (c.selection && std::find(c.selection->begin(), c.selection->end(), i) == c.selection->end()) continue;
      const auto& name = c.files[i].path;
      EXPECT_EQ(sha256_file(folder / name), made.sha256.at(name)) << name;
    }
  }
  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// A disk that fills up stops the torrent with the system's reason, whichever way its pieces
// reach the disk (held by us, whole or in runs of a large piece, or block by block by the
// engine: pieces across files); it never ends finished with pieces the disk does not hold, nor
// waits for nothing. Once there is room, a resume (what the job's retry does) goes
// on and ends with the seed's bytes.
TEST(TorrentEngine, AFullDiskStopsTheTorrentUntilThereIsRoom) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-full-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  PeerSession seeder;
  std::string error;
  torrent::TorrentTimes times;
  times.peer_reconnect = 1s;  // the seed is dialled again soon after the resume
  auto engine = torrent::Engine::create(local_options(dir), times, error);
  ASSERT_TRUE(engine) << error;
  // Files of a piece and a byte: every piece but the first lies across two files.
  std::vector<SeedFile> across, across_large;
  for (unsigned i = 0; i < 12; ++i) across.push_back({"f" + std::to_string(i) + ".bin", 256 * 1024 + 1, 20 + i});
  for (unsigned i = 0; i < 24; ++i) across_large.push_back({"f" + std::to_string(i) + ".bin", 1024 * 1024 + 1, 40 + i});
  const struct {
    std::string name;
    std::vector<SeedFile> files;
    int piece_size;
    const char* small;  // the tmpfs at first
    const char* room;   // and once room is made
  } cases[] = {
      {"pieces written whole", {{"a.bin", 3 * 1024 * 1024, 11}}, 64 * 1024, "size=1m", "size=8m"},
      {"4 MiB pieces, held in runs", {{"a.bin", 12 * 1024 * 1024, 12}}, 4 * 1024 * 1024, "size=6m", "size=24m"},
      {"pieces across files", across, 256 * 1024, "size=1m", "size=8m"},
      // A disk that is full only after many pieces, all across files: the engine's own writes
      // are the ones that fail.
      {"pieces across files, the disk full later", across_large, 1024 * 1024, "size=8m", "size=32m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto small = dir / ("downloads-" + std::to_string(&c - cases));
    std::filesystem::create_directories(small);
    const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", small.c_str(), "tmpfs", 0, c.small) == 0;
    VL_NEED_TOOL(mounted, "a tmpfs cannot be mounted here; run as root");
    struct Unmount {  // also when a check fails
      std::filesystem::path dir;
      ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{small};
    TorrentRecipe recipe{"full" + std::to_string(&c - cases), c.files};
    recipe.v1_only = true;
    recipe.piece_size = c.piece_size;
    recipe.trackers = {tracker.announce_url()};
    const auto made = make_torrent(dir / "seed", recipe);
    seeder.add(made, dir / "seed");
    ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));

    torrent::AddSpec spec;
    spec.bytes = made.bytes;
    spec.save_path = small;
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    std::optional<torrent::TorrentSnapshot> snap;
    const auto ended = [&] {
      snap = engine->stats(added.info_hash, torrent::kWithoutFiles);
      return snap && (snap->finished || snap->error);
    };
    ASSERT_TRUE(pump_until(*engine, ended, 60s)) << (snap ? snap->progress : 0) << " bytes, no word";
    EXPECT_FALSE(snap->finished);
    ASSERT_TRUE(snap->error);
    EXPECT_EQ(*snap->error, "No space left on device");

    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, c.room), 0);
    engine->resume_if_paused(added.info_hash);
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(added.info_hash, torrent::kWithoutFiles);
      return snap && snap->finished;
    }, 60s)) << snap->progress << " bytes, " << snap->error.value_or("no error");
    for (const auto& f : c.files)
      EXPECT_EQ(sha256_file(small / recipe.name / f.path), made.sha256.at(f.path)) << f.path;
    engine->remove(added.info_hash, false, [] {});
  }
  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// The *.resume files of a state folder, by name.
std::set<std::string> saved_states(const std::filesystem::path& state_dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(state_dir))
    if (e.path().extension() == ".resume") out.insert(e.path().filename().string());
  return out;
}

// A hybrid torrent's magnet may name it by its version-1 hash, its version-2 hash or both; with
// only the first, the engine learns the second with the metadata and names the torrent by it
// from then on. Whatever the link names, the download starts once the metadata has come, keeps
// one saved state under the name it was added by (saved before the metadata and after), and a
// restart finds it by that name. The seed is found by the link's peer or by its tracker alone.
TEST(TorrentEngine, AHybridMagnetStartsWhicheverHashItNames) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-hybrid-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  PeerSession seeder;
  TorrentRecipe recipe{"hybrid", {{"a.bin", 300 * 1024 + 5, 6}, {"b.bin", 70 * 1024, 7}}};
  recipe.trackers = {tracker.announce_url()};  // the seed announces there; a link names it or not
  const auto made = make_torrent(dir / "seed", recipe);
  ASSERT_FALSE(made.v1_hash.empty() || made.v2_hash.empty());
  seeder.add(made, dir / "seed");
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  const std::string peer = "&x.pe=127.0.0.1:" + std::to_string(seeder.port());
  const std::string tracked = "&tr=" + tracker.announce_url();
  const std::string v1 = "xt=urn:btih:" + made.v1_hash, v2 = "xt=urn:btmh:1220" + made.v2_hash;
  const struct {
    std::string name;
    std::string magnet;
    const std::string& source;  // how the link finds the seed
  } cases[] = {
      {"version-1 hash", "magnet:?" + v1, peer},
      {"both hashes", "magnet:?" + v1 + "&" + v2, peer},
      {"version-2 hash", "magnet:?" + v2, peer},
      {"version-1 hash, tracker only", "magnet:?" + v1, tracked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto here = dir / std::to_string(&c - cases);
    const auto options = local_options(here);
    std::string error;
    auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
    ASSERT_TRUE(engine) << error;
    // First without a peer, so that its state is saved before the metadata; then the link
    // again, with the seed.
    torrent::AddSpec spec;
    spec.magnet = c.magnet;
    spec.save_path = here / "downloads";
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    const auto hash = added.info_hash;
    ASSERT_FALSE(resume_after_pause(*engine, options.state_dir, hash).empty());
    engine->resume_if_paused(hash);
    spec.magnet += c.source;
    ASSERT_EQ(engine->add(spec).kind, torrent::AddOutcome::Kind::already_present);

    std::optional<torrent::TorrentSnapshot> snap;
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(hash, torrent::kWithoutFiles);
      return snap && snap->finished && snap->total > 0;
    })) << seen(snap);
    for (const auto& f : recipe.files)
      EXPECT_EQ(sha256_file(spec.save_path / recipe.name / f.path), made.sha256.at(f.path)) << f.path;
    ASSERT_FALSE(resume_after_pause(*engine, options.state_dir, hash).empty());
    EXPECT_EQ(saved_states(options.state_dir), std::set<std::string>{hash + ".resume"});

    engine->close();
    engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
    ASSERT_TRUE(engine) << error;
    engine->resume_if_paused(hash);
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(hash, torrent::kWithoutFiles);
      return snap && snap->finished && snap->total == made.total;
    })) << "restored: " << seen(snap);
    ASSERT_FALSE(resume_after_pause(*engine, options.state_dir, hash).empty());
    EXPECT_EQ(saved_states(options.state_dir), std::set<std::string>{hash + ".resume"});
    engine->close();

    // Earlier versions left an older state under the other hash beside it: a start keeps the
    // newer one alone.
    const auto kept = options.state_dir / (hash + ".resume");
    const auto other = options.state_dir / ((hash == made.v1_hash ? made.info_hash : made.v1_hash) + ".resume");
    std::filesystem::copy_file(kept, other);
    std::filesystem::last_write_time(other, std::filesystem::last_write_time(kept) - 1h);
    engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
    ASSERT_TRUE(engine) << error;
    EXPECT_EQ(saved_states(options.state_dir), std::set<std::string>{hash + ".resume"});
    EXPECT_TRUE(engine->stats(hash, torrent::kWithoutFiles));
    engine->close();
  }
  std::filesystem::remove_all(dir);
}

// The file list a poll keeps (as a transfer does: a list comes only with a revision the caller
// lacks) shows the selection asked for, even when a snapshot comes between the metadata and
// the engine's applying the selection on its disk thread.
TEST(TorrentEngine, AMagnetsKeptFileListShowsItsSelection) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-selection-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  PeerSession seeder;
  std::string error;
  auto engine = torrent::Engine::create(local_options(dir), torrent::TorrentTimes{}, error);
  ASSERT_TRUE(engine) << error;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TorrentRecipe recipe{"sel" + std::to_string(round),
                         {{"a.bin", 64 * 1024, 1}, {"b.bin", 64 * 1024, 2}, {"c.bin", 64 * 1024, 3}}};
    recipe.v1_only = true;
    recipe.piece_size = 16 * 1024;
    const auto made = make_torrent(dir / "seed", recipe);
    seeder.add(made, dir / "seed");
    ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
    torrent::AddSpec spec;
    spec.magnet = made.magnet(seeder.port());
    spec.save_path = dir / "downloads" / recipe.name;
    spec.selection = std::vector<std::uint64_t>{0, 2};
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    std::uint64_t known = 0;
    std::vector<TorrentFile> kept;
    std::optional<torrent::TorrentSnapshot> snap;
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(added.info_hash, known);
      if (snap && snap->files_revision != known && !snap->files.empty()) {
        known = snap->files_revision;
        kept = snap->files;
      }
      return snap && snap->finished && snap->total > 0;
    }));
    ASSERT_EQ(kept.size(), 3u);
    for (const auto& f : kept) EXPECT_EQ(f.selected, f.name != "b.bin") << f.name;
    EXPECT_FALSE(std::filesystem::exists(spec.save_path / recipe.name / "b.bin"));
  }
  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

// A crash keeps what was written: a start whose saved state is missing, or older than what was
// written since (saved at most every few seconds while the download runs), checks the pieces
// already on disk before fetching any again. The seed stops before the crash, so what the start
// finds can only come from the disk.
TEST(TorrentEngine, AStartAfterACrashKeepsThePiecesOnDisk) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-crash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  PeerSession seeder;
  torrent::TorrentTimes times;
  times.peer_reconnect = 1s;
  const struct {
    std::string name;
    bool saved_before;  // a saved state from before most pieces came
  } cases[] = {{"no saved state", false}, {"a saved state older than the files", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto here = dir / std::to_string(&c - cases);
    const auto options = local_options(here);
    TorrentRecipe recipe{"crash" + std::to_string(&c - cases), {{"a.bin", 12 * 1024 * 1024, 71}}};
    recipe.v1_only = true;
    recipe.piece_size = 256 * 1024;
    recipe.trackers = {tracker.announce_url()};
    const auto made = make_torrent(dir / "seed", recipe);
    seeder.add(made, dir / "seed");
    ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
    seeder.set_upload_limit(2 * 1024 * 1024);

    torrent::AddSpec spec;
    spec.bytes = made.bytes;
    spec.save_path = here / "downloads";
    std::string error;
    auto engine = torrent::Engine::create(options, times, error);
    ASSERT_TRUE(engine) << error;
    const auto added = engine->add(spec);
    ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
    const auto hash = added.info_hash;
    std::optional<torrent::TorrentSnapshot> snap;
    if (c.saved_before) {
      // Saved once a piece has come, as a checkpoint of the running download saves it.
      ASSERT_TRUE(pump_until(*engine, [&] {
        snap = engine->stats(hash, torrent::kWithoutFiles);
        return snap && snap->progress > 0;
      }));
      ASSERT_FALSE(resume_after_pause(*engine, options.state_dir, hash).empty());
      engine->resume_if_paused(hash);
    }
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(hash, torrent::kWithoutFiles);
      return snap && snap->progress >= 5 * 1024 * 1024;
    }));
    seeder.pause(made.info_hash);
    const auto had = engine->stats(hash, torrent::kWithoutFiles)->progress;
    // Gone without a word, as a killed process goes: nothing more is saved.
    engine->close();
    engine.reset();
    EXPECT_EQ(std::filesystem::exists(options.state_dir / (hash + ".resume")), c.saved_before);

    engine = torrent::Engine::create(options, times, error);
    ASSERT_TRUE(engine) << error;
    // What the record's job does at the start: the record now holds the name its files took.
    spec.name = std::filesystem::path(added.files_at).filename().string();
    const auto again = engine->add(spec);
    ASSERT_NE(again.kind, torrent::AddOutcome::Kind::failed) << again.error;
    engine->resume_if_paused(hash);
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(hash, torrent::kWithoutFiles);
      return snap && snap->progress >= had;
    })) << (snap ? snap->progress : 0) << " of the " << had << " bytes on disk";

    seeder.resume(made.info_hash);
    seeder.set_upload_limit(0);
    ASSERT_TRUE(pump_until(*engine, [&] {
      snap = engine->stats(hash, torrent::kWithoutFiles);
      return snap && snap->finished;
    }));
    EXPECT_EQ(sha256_file(spec.save_path / recipe.name / "a.bin"), made.sha256.at("a.bin"));
    engine->close();
  }
  std::filesystem::remove_all(dir);
}


// An add that takes over a running preview of the same magnet, into a folder where the user's
// own file lies at the torrent's name: the file keeps its bytes and its name, and the torrent's
// lies beside it under the next free name. And a torrent removed without its files takes with it
// the engine's part file (the share of pieces that unchosen files hold with chosen ones), which
// lies in its save path, beside the user's files.
TEST(TorrentEngine, ATakenOverPreviewLeavesTheUsersFileAndARemovalTakesThePartFile) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-takeover-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  PeerSession seeder;
  TorrentRecipe single{"movie.mkv", {{"movie.mkv", 200 * 1024 + 5, 95}}, true, 16 * 1024};
  single.v1_only = true;
  single.trackers = {tracker.announce_url()};
  // Pieces of 64 KiB over files that meet inside them: leaving the middle file out keeps the
  // pieces it shares with the others in the part file.
  TorrentRecipe pack{"parted", {{"a.bin", 100 * 1024, 96}, {"b.bin", 50 * 1024, 97}, {"c.bin", 100 * 1024, 98}}, false, 64 * 1024};
  pack.v1_only = true;
  pack.trackers = {tracker.announce_url()};
  const auto movie = make_torrent(dir / "seed", single);
  const auto parted = make_torrent(dir / "seed", pack);
  for (const auto* m : {&movie, &parted}) {
    seeder.add(*m, dir / "seed");
    ASSERT_TRUE(seeder.wait_seeding(m->info_hash, 20s));
  }
  seeder.pause(movie.info_hash);
  const auto options = local_options(dir);
  // The engine may dial the seed before the seed's resume has taken, and be turned away; the
  // seed is dialled again after a second instead of the default minute, the whole of the wait.
  torrent::TorrentTimes times;
  times.peer_reconnect = 1s;
  std::string error;
  auto engine = torrent::Engine::create(options, times, error);
  ASSERT_TRUE(engine) << error;
  const auto into = dir / "dl";
  std::filesystem::create_directories(into);
  const std::string mine = "the user's own movie\n";
  std::ofstream(into / "movie.mkv", std::ios::binary) << mine;
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::optional<torrent::InfoResult> preview;
  const auto magnet = movie.magnet(seeder.port()) + "&tr=" + tracker.announce_url();
  engine->fetch_metadata(magnet, [&](torrent::InfoResult r) { preview = std::move(r); });
  torrent::AddSpec spec;
  spec.magnet = magnet;
  spec.save_path = into;
  const auto added = engine->add(spec);
  ASSERT_EQ(added.kind, torrent::AddOutcome::Kind::added) << added.error;
  seeder.resume(movie.info_hash);
  seeder.reannounce();
  std::optional<torrent::TorrentSnapshot> snap;
  ASSERT_TRUE(pump_until(*engine, [&] {
    snap = engine->stats(added.info_hash, torrent::kWithoutFiles);
    return snap && snap->finished && snap->has_metadata;
  }, 60s)) << seen(snap);
  EXPECT_EQ(snap->files_at, (into / "movie (2).mkv").string());
  EXPECT_EQ(sha256_file(into / "movie (2).mkv"), movie.sha256.at("movie.mkv"));
  EXPECT_TRUE(read(into / "movie.mkv") == mine) << "the user's file was written";
  EXPECT_EQ(entries_under(into), (std::set<std::string>{"movie.mkv", "movie (2).mkv"}));

  torrent::AddSpec some;
  some.bytes = parted.bytes;
  some.save_path = into;
  some.selection = std::vector<std::uint64_t>{0, 2};
  const auto part = engine->add(some);
  ASSERT_EQ(part.kind, torrent::AddOutcome::Kind::added) << part.error;
  ASSERT_TRUE(pump_until(*engine, [&] {
    snap = engine->stats(part.info_hash, torrent::kWithoutFiles);
    return snap && snap->finished;
  }, 60s));
  EXPECT_EQ(sha256_file(into / "parted" / "a.bin"), parted.sha256.at("a.bin"));
  EXPECT_EQ(sha256_file(into / "parted" / "c.bin"), parted.sha256.at("c.bin"));
  bool removed = false;
  engine->remove(part.info_hash, false, [&] { removed = true; });
  ASSERT_TRUE(pump_until(*engine, [&] { return removed; }));
  const std::set<std::string> left{"movie.mkv", "movie (2).mkv", "parted", "parted/a.bin", "parted/c.bin"};
  EXPECT_EQ(entries_under(into), left);
  engine->close();
  engine.reset();
  EXPECT_EQ(entries_under(into), left) << "nothing comes back once the engine has ended";
  std::filesystem::remove_all(dir);
}

// A magnet whose saved state still waits for its metadata while its record already holds the
// name its files took (the process was killed between the two saves): the add that follows the
// restart gives that name, and the files found there are its own, checked and kept, not taken
// for someone else's.
TEST(TorrentEngine, AWaitingMagnetRestoredTakesTheNameItsRecordHolds) {
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-waited-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  PeerSession seeder;
  TorrentRecipe recipe{"waited.mkv", {{"waited.mkv", 150 * 1024 + 3, 99}}, true, 16 * 1024};
  recipe.v1_only = true;
  recipe.trackers = {tracker.announce_url()};
  const auto made = make_torrent(dir / "seed", recipe);
  seeder.add(made, dir / "seed");
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  seeder.pause(made.info_hash);
  const auto options = local_options(dir);
  // The restarted engine may dial the seed before the seed's resume has taken, and be turned
  // away; a seed that announced before the engine did has not heard of it, and the tracker is
  // asked again only minutes later. A peer that turned us away is dialled again after a minute
  // by default, the whole of the wait below: here after a second.
  torrent::TorrentTimes times;
  times.peer_reconnect = 1s;
  std::string error;
  auto engine = torrent::Engine::create(options, times, error);
  ASSERT_TRUE(engine) << error;
  torrent::AddSpec spec;
  spec.magnet = made.magnet(seeder.port()) + "&tr=" + tracker.announce_url();
  spec.save_path = dir / "dl";
  ASSERT_EQ(engine->add(spec).kind, torrent::AddOutcome::Kind::added);
  bool saved = false;
  engine->save_all([&] { saved = true; });
  ASSERT_TRUE(pump_until(*engine, [&] { return saved; }));
  engine->close();
  engine.reset();
  // Its file, whole, where the record says.
  std::filesystem::create_directories(spec.save_path);
  std::filesystem::copy_file(dir / "seed" / "waited.mkv", spec.save_path / "waited.mkv");

  engine = torrent::Engine::create(options, times, error);
  ASSERT_TRUE(engine) << error;
  spec.name = "waited.mkv";
  const auto again = engine->add(spec);
  ASSERT_EQ(again.kind, torrent::AddOutcome::Kind::already_present) << again.error;
  engine->resume_if_paused(again.info_hash);
  seeder.resume(made.info_hash);
  seeder.reannounce();
  std::optional<torrent::TorrentSnapshot> snap;
  ASSERT_TRUE(pump_until(*engine, [&] {
    snap = engine->stats(again.info_hash, torrent::kWithoutFiles);
    return snap && snap->finished && snap->has_metadata;
  }, 60s)) << seen(snap);
  EXPECT_EQ(snap->files_at, (spec.save_path / "waited.mkv").string());
  EXPECT_EQ(sha256_file(spec.save_path / "waited.mkv"), made.sha256.at("waited.mkv"));
  EXPECT_EQ(entries_under(spec.save_path), std::set<std::string>{"waited.mkv"});
  engine->close();
  engine.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velloran::testing
