// The torrent engine on its own, on loopback: the trackers a torrent is given, read back from
// the resume data the engine writes for it; when a snapshot carries the file list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace velloran::testing
