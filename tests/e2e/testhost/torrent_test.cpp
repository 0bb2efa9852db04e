// Torrents through the test host, from outside: a second BitTorrent session seeds on loopback
// and a tiny tracker introduces the peers. Probe, file choice, pause and resume, removal with
// files, seeding to the ratio, a restart that resumes from the saved resume data, a private
// torrent, names in other encodings or equal once cleaned, and a magnet whose metadata turns
// out hostile.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "support/need_tool.h"
#include "test_http_server.h"
#include "torrent_peers.h"

namespace velloran::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const TorrentRecipe kAlbum{"album",
                           {{"a.bin", 3 * 1024 * 1024, 1}, {"sub/b.bin", 1024 * 1024, 2}, {"c.bin", 2 * 1024 * 1024, 3}}};

class TorrentHost : public ::testing::Test {
 protected:
  std::filesystem::path root, downloads, seed_dir;
  HostProcess host;
  const std::string token = "t0k3n-for-torrents";
  TinyTracker tracker;
  PeerSession seeder;
  MadeTorrent album;

  void SetUp() override {
    root = fresh_host_root("torrent-host-");
    downloads = root / "home" / "Downloads";
    seed_dir = root / "seed";
    auto recipe = kAlbum;
    recipe.trackers = {tracker.announce_url()};
    album = make_torrent(seed_dir, recipe);
    seeder.add(album, seed_dir);
    ASSERT_TRUE(seeder.wait_seeding(album.info_hash, 20s));
    start();
  }

  void TearDown() override {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void start() { ASSERT_EQ(host.start(root, token), ""); }
  // SIGTERM: the host's orderly shutdown, which saves the torrent session.
  void stop() { host.stop(); }

  HostReply invoke(const std::string& command, const json& args) { return host.invoke(command, args); }
  json ok(const std::string& command, const json& args = json::object()) { return host.ok(command, args); }

  void change_settings(const std::function<void(json&)>& edit) {
    auto s = ok("get_settings");
    edit(s);
    ok("set_settings", json{{"settings", s}});
  }

  std::optional<json> record(const std::string& id) {
    for (const auto& d : ok("list_downloads"))
      if (d["id"] == id) return d;
    return std::nullopt;
  }

  std::optional<json> wait_record(const std::string& id, const std::function<bool(const json&)>& pred,
                                  std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = record(id); r && pred(*r)) return r;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  static std::filesystem::path folder_of(const json& r) {
    return std::filesystem::path(r["dir"].get<std::string>()) / r["fileName"].get<std::string>();
  }

  // Every regular file under the test's folder, but for the seeders' folders, the host's data
  // folder and the folders in `except`.
  std::set<std::filesystem::path> files_outside(const std::vector<std::filesystem::path>& except) const {
    std::set<std::filesystem::path> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
      const auto& p = it->path();
      const bool seeds = p.parent_path() == root && p.filename().string().starts_with("seed");
      if (it->is_directory() && (seeds || p == root / "data" || std::find(except.begin(), except.end(), p) != except.end())) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out.insert(p);
    }
    return out;
  }

  // Writes the bytes as a .torrent file picked on disk (under root/pick) and opens it.
  json open_picked(const std::string& name, const std::string& bytes) {
    const auto file = root / "pick" / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return ok("open_torrent_file", json{{"path", file.string()}});
  }

  // The files of the preview by name, and their engine indexes.
  static std::map<std::string, std::uint64_t> indexes(const json& preview) {
    std::map<std::string, std::uint64_t> out;
    for (const auto& f : preview["files"]) out[f["name"]] = f["index"];
    return out;
  }
};

TEST_F(TorrentHost, ProbesMagnetAndLinkThenFetchesTheChosenFilesWithPauseResumeAndRemoval) {
  // The .torrent file on a web server, and the magnet with the seeder as its peer.
  TestHttpServer web;
  auto served = std::make_shared<ServedFile>();
  served->options.body = album.bytes;
  web.route("/album.torrent", serve_file(served));
  const auto magnet = album.magnet(seeder.port());

  const auto by_magnet = ok("probe_link", json{{"url", magnet}});
  ASSERT_EQ(by_magnet["type"], "torrent") << by_magnet;
  EXPECT_EQ(by_magnet["infoHash"], album.info_hash);
  EXPECT_EQ(by_magnet["name"], "album");
  EXPECT_EQ(by_magnet["total"], album.total);
  const auto files = indexes(by_magnet);
  // The hybrid torrent's pad files are not listed.
  ASSERT_EQ(files.size(), 3U) << by_magnet;
  ASSERT_TRUE(files.contains("a.bin") && files.contains("sub/b.bin") && files.contains("c.bin")) << by_magnet;
  EXPECT_NE(files.at("c.bin"), 2U) << "pad files keep their engine index";

  const auto by_link = ok("probe_link", json{{"url", web.url("/album.torrent")}});
  EXPECT_EQ(by_link["files"], by_magnet["files"]);
  EXPECT_EQ(by_link["infoHash"], album.info_hash);

  // Slow enough to pause half-way.
  seeder.set_upload_limit(1024 * 1024);
  const auto added = ok("add_download", json{{"req",
                                              {{"url", magnet},
                                               {"title", "album"},
                                               {"torrentSelection", {files.at("a.bin"), files.at("c.bin")}}}}});
  const std::string id = added["id"];
  ASSERT_TRUE(wait_record(id, [](const json& r) { return r["done"].get<std::uint64_t>() > 0; }));
  EXPECT_EQ(ok("pause", json{{"id", id}}), nullptr);
  const auto paused = wait_record(id, [](const json& r) { return r["status"] == "paused"; });
  ASSERT_TRUE(paused);
  std::this_thread::sleep_for(1500ms);
  const auto still = record(id);
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)["status"], "paused");
  EXPECT_LT((*still)["done"].get<std::uint64_t>(), 5ULL * 1024 * 1024);

  seeder.set_upload_limit(0);
  EXPECT_EQ(ok("resume", json{{"id", id}}), nullptr);
  const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(done) << record(id).value_or(json()).dump();
  EXPECT_EQ((*done)["infoHash"], album.info_hash);
  EXPECT_EQ((*done)["total"], 5ULL * 1024 * 1024);
  const auto folder = folder_of(*done);
  EXPECT_EQ(sha256_file(folder / "a.bin"), album.sha256.at("a.bin"));
  EXPECT_EQ(sha256_file(folder / "c.bin"), album.sha256.at("c.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "sub" / "b.bin"));

  // verify has nothing to add for a torrent.
  const auto verify = invoke("verify", json{{"id", id}, {"algo", "sha256"}});
  EXPECT_NE(verify.status, 200);
  EXPECT_NE(verify.body.find("piece by piece"), std::string::npos) << verify.body;

  EXPECT_EQ(ok("remove", json{{"id", id}, {"deleteFile", true}}), nullptr);
  EXPECT_FALSE(record(id));
  EXPECT_FALSE(std::filesystem::exists(folder_of(*done))) << "removal with files leaves nothing behind";
}

TEST_F(TorrentHost, SeedsUntilTheRatioThenCompletes) {
  change_settings([](json& s) {
    s["seedAfterDownload"] = true;
    s["torrentSeedRatio"] = 1.0;
  });
  const auto opened = open_picked("album.TORRENT", album.bytes);
  ASSERT_TRUE(opened.contains("stored")) << opened;
  EXPECT_EQ(opened["preview"]["infoHash"], album.info_hash);
  const auto added = ok("add_download", json{{"req", {{"url", "torrent-file:" + opened["stored"].get<std::string>()}, {"title", "album"}}}});
  const std::string id = added["id"];
  const auto seeding = wait_record(id, [](const json& r) { return r["status"] == "seeding"; });
  ASSERT_TRUE(seeding) << record(id).value_or(json()).dump();

  // The original seeder leaves; a new peer can only fetch from us.
  seeder.pause(album.info_hash);
  PeerSession leecher;
  leecher.add(album, root / "leech");
  ASSERT_TRUE(leecher.wait_seeding(album.info_hash, 60s));
  EXPECT_EQ(sha256_file(root / "leech" / "album" / "sub" / "b.bin"), album.sha256.at("sub/b.bin"));
  const auto completed = wait_record(id, [](const json& r) { return r["status"] == "completed"; }, 30s);
  ASSERT_TRUE(completed) << record(id).value_or(json()).dump();

  // Removal without files drops the stored copy but keeps the data.
  EXPECT_EQ(ok("remove", json{{"id", id}, {"deleteFile", false}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(opened["stored"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(folder_of(*completed) / "a.bin"));
}

TEST_F(TorrentHost, RestartResumesFromResumeDataWithoutFetchingAgain) {
  const auto file = root / "album.torrent";
  std::ofstream(file, std::ios::binary) << album.bytes;
  const auto opened = ok("open_torrent_file", json{{"path", file.string()}});
  ASSERT_TRUE(opened.contains("stored")) << opened;
  // A second torrent comes from a web link whose server is gone after the stop (an expired
  // passkey, say): the session holds that torrent, so the link is not needed again.
  TorrentRecipe recipe{"linked", {{"l.bin", 6 * 1024 * 1024, 41}}};
  recipe.trackers = {tracker.announce_url()};
  const auto linked = make_torrent(root / "seed-linked", recipe);
  seeder.add(linked, root / "seed-linked");
  ASSERT_TRUE(seeder.wait_seeding(linked.info_hash, 20s));
  TestHttpServer web;
  auto served = std::make_shared<ServedFile>();
  served->options.body = linked.bytes;
  web.route("/linked.torrent", serve_file(served));

  seeder.set_upload_limit(1024 * 1024);
  const auto added = ok("add_download", json{{"req", {{"url", "torrent-file:" + opened["stored"].get<std::string>()}, {"title", "album"}}}});
  const std::string id = added["id"];
  const std::string link_id = ok("add_download", json{{"req", {{"url", web.url("/linked.torrent")}, {"title", "linked"}}}})["id"];
  ASSERT_TRUE(wait_record(id, [](const json& r) { return r["done"].get<std::uint64_t>() >= 3ULL * 1024 * 1024; }));
  ASSERT_TRUE(wait_record(link_id, [](const json& r) { return r["done"].get<std::uint64_t>() > 0; }));
  stop();
  const auto sent_before = seeder.uploaded(album.info_hash);
  seeder.set_upload_limit(0);
  {
    std::lock_guard lock(served->mutex);
    served->options.status = 404;
  }

  start();
  const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(done) << record(id).value_or(json()).dump();
  const auto sent_after = seeder.uploaded(album.info_hash);
  // Only what was missing went again (plus pieces that were in flight at the stop).
  EXPECT_LT(sent_after - sent_before, album.total - 3ULL * 1024 * 1024 + 1024 * 1024)
      << "before " << sent_before << ", after " << sent_after;
  const auto folder = folder_of(*done);
  for (const auto& [path, sha] : album.sha256) EXPECT_EQ(sha256_file(folder / path), sha) << path;

  const auto link_done = wait_record(link_id, [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(link_done) << record(link_id).value_or(json()).dump();
  EXPECT_EQ(sha256_file(folder_of(*link_done) / "l.bin"), linked.sha256.at("l.bin"));
  EXPECT_EQ(web.requests().size(), 1U) << "the link was fetched once, for the add";
}

// Empties the peer lists of a torrent's saved state (bencoded strings "peers" and "peers6").
void forget_saved_peers(const std::filesystem::path& resume) {
  std::string text;
  {
    std::ifstream in(resume, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(text.empty()) << resume;
  for (const std::string key : {"5:peers", "6:peers6"}) {
    const auto at = text.find(key);
    if (at == std::string::npos) continue;
    const auto value = at + key.size();
    const auto colon = text.find(':', value);
    const auto length = std::stoul(text.substr(value, colon - value));
    text.replace(value, colon + 1 + length - value, "0:");
  }
  std::ofstream(resume, std::ios::binary | std::ios::trunc) << text;
}

// After a restart the session holds both torrents from its saved state, paused: the magnet must
// get its link's peer again (here the saved state names none, and the link is all it has), and
// the .torrent's names, in the encoding it declares, must still be the ones on disk.
TEST_F(TorrentHost, RestartKeepsTheLinksPeerAndTheDeclaredNames) {
  RawTorrent raw{"caf\xE9", {{{"caf\xE9.bin"}, 1024 * 1024, 51}, {{"men\xFC", "cr\xE8me.txt"}, 1024 * 1024, 52}}};
  raw.encoding = "windows-1251";
  raw.trackers = {tracker.announce_url()};
  const auto encoded = make_raw_torrent(root / "seed-encoded", raw);
  seeder.add(encoded, root / "seed-encoded");
  ASSERT_TRUE(seeder.wait_seeding(encoded.info_hash, 20s));
  const auto opened = open_picked("encoded.torrent", encoded.bytes);
  ASSERT_TRUE(opened.contains("stored")) << opened;

  seeder.set_upload_limit(512 * 1024);
  // The magnet names no tracker: the peer in its link is its only source.
  const std::string magnet_id = ok("add_download", json{{"req", {{"url", album.magnet(seeder.port())}, {"title", "album"}}}})["id"];
  const std::string file_id =
      ok("add_download", json{{"req", {{"url", "torrent-file:" + opened["stored"].get<std::string>()}, {"title", "cafe"}}}})["id"];
  for (const auto& id : {magnet_id, file_id})
    ASSERT_TRUE(wait_record(id, [](const json& r) { return r["done"].get<std::uint64_t>() > 0; })) << id;
  stop();
  // As a stop leaves it at times: the saved state names no peer of the magnet's.
  forget_saved_peers(root / "data" / "Velloran" / "torrents" / "session" / (album.info_hash + ".resume"));
  seeder.set_upload_limit(0);

  start();
  const auto magnet_done = wait_record(magnet_id, [](const json& r) { return r["status"] == "completed"; }, 30s);
  ASSERT_TRUE(magnet_done) << record(magnet_id).value_or(json()).dump();
  for (const auto& [path, sha] : album.sha256) EXPECT_EQ(sha256_file(folder_of(*magnet_done) / path), sha) << path;

  const auto file_done = wait_record(file_id, [](const json& r) { return r["status"] == "completed"; }, 30s);
  ASSERT_TRUE(file_done) << record(file_id).value_or(json()).dump();
  const std::vector<std::string> expected = {"cafй.bin", "menь/crиme.txt"};
  std::vector<std::string> listed;
  for (const auto& f : (*file_done)["torrentFiles"]) listed.push_back(f["name"]);
  EXPECT_EQ(listed, expected) << "the list names the files on disk";
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(sha256_file(folder_of(*file_done) / expected[i]),
              encoded.sha256.at(i == 0 ? "caf\xE9.bin" : "men\xFC/cr\xE8me.txt"))
        << expected[i];
}

// Only a file without bytes is chosen: there is nothing to fetch, so the download is complete at
// once (and frees its place in the queue) with the empty file in place. With seeding after the
// download on (with or without a seed ratio), there is nothing to share either: it completes
// the same way instead of sitting as seeding 0 bytes until paused.
TEST_F(TorrentHost, ChosenFilesWithoutBytesCompleteAtOnce) {
  TorrentRecipe recipe{"hollow", {{"empty.txt", 0, 1}, {"data.bin", 512 * 1024, 2}}};
  recipe.v1_only = true;
  recipe.trackers = {tracker.announce_url()};
  const auto made = make_torrent(root / "seed-hollow", recipe);
  seeder.add(made, root / "seed-hollow");
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  const struct {
    bool seed;
    double ratio;
  } cases[] = {{false, 0.0}, {true, 0.0}, {true, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed ? "seeding after the download to ratio " + std::to_string(c.ratio) : "no seeding");
    change_settings([&](json& s) {
      s["seedAfterDownload"] = c.seed;
      s["torrentSeedRatio"] = c.ratio;
    });
    const auto opened = open_picked("hollow.torrent", made.bytes);
    ASSERT_TRUE(opened.contains("stored")) << opened;
    const auto files = indexes(opened["preview"]);
    ASSERT_TRUE(files.contains("empty.txt")) << opened;

    const std::string id = ok("add_download", json{{"req",
                                                    {{"url", "torrent-file:" + opened["stored"].get<std::string>()},
                                                     {"title", "hollow"},
                                                     {"torrentSelection", {files.at("empty.txt")}}}}})["id"];
    const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed"; }, 30s);
    ASSERT_TRUE(done) << record(id).value_or(json()).dump();
    EXPECT_EQ((*done)["total"], 0);
    const auto folder = folder_of(*done);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "empty.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "data.bin"));
    EXPECT_EQ(ok("remove", json{{"id", id}, {"deleteFile", true}}), nullptr);
  }
}

// A magnet's files are known only once its metadata comes from the seeder: a chosen file that
// the torrent then does not have fails the download for good, naming it, and fetches nothing.
TEST_F(TorrentHost, MagnetChoiceOfAFileTheTorrentLacksFailsNamingIt) {
  const auto magnet = album.magnet(seeder.port()) + "&tr=" + tracker.announce_url();
  const std::string id = ok("add_download", json{{"req", {{"url", magnet}, {"title", "album"}, {"torrentSelection", {0, 99}}}}})["id"];
  const auto failed = wait_record(id, [](const json& r) { return r["status"] == "failed"; }, 30s);
  ASSERT_TRUE(failed) << record(id).value_or(json()).dump();
  EXPECT_EQ((*failed)["error"], "Torrent error: This torrent has no file 99: choose among the files it lists");
  EXPECT_EQ((*failed)["retries"], 0);
  EXPECT_FALSE(std::filesystem::exists(folder_of(*failed) / "a.bin"));
}

TEST_F(TorrentHost, MagnetSelectionMadeBeforeItsMetadataSurvivesARestart) {
  const auto magnet = album.magnet(seeder.port()) + "&tr=" + tracker.announce_url();
  const auto files = indexes(ok("probe_link", json{{"url", magnet}}));
  ASSERT_EQ(files.size(), 3U);
  // The seeder is down when the magnet is added: its metadata cannot come before the stop.
  seeder.pause(album.info_hash);
  const std::string id = ok("add_download", json{{"req",
                                                  {{"url", magnet},
                                                   {"title", "album"},
                                                   {"torrentSelection", {files.at("a.bin"), files.at("c.bin")}}}}})["id"];
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(record(id).value_or(json())["total"], 0) << "no metadata before the stop";
  stop();
  seeder.resume(album.info_hash);
  seeder.reannounce();

  start();
  const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(done) << record(id).value_or(json()).dump();
  EXPECT_EQ((*done)["total"], 5ULL * 1024 * 1024);
  const auto folder = folder_of(*done);
  EXPECT_EQ(sha256_file(folder / "a.bin"), album.sha256.at("a.bin"));
  EXPECT_EQ(sha256_file(folder / "c.bin"), album.sha256.at("c.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "sub" / "b.bin"));
  for (const auto& f : (*done)["torrentFiles"]) EXPECT_EQ(f["selected"], f["name"] != "sub/b.bin") << f;
}

// Torrents added as the page adds them (the preview's name as the title, the folder the settings
// give) in every form: each torrent's files lie once under its name in the record's folder, a
// single file as that file, and pad files are never among them. The seed is down while they are
// added and the host restarts before it comes back, so every one also goes on from its saved
// state: the magnets still without their metadata, the .torrents laid out already.
TEST_F(TorrentHost, FilesLieOnceUnderTheTorrentsNameInEveryFormAcrossARestart) {
  constexpr int k16 = 16 * 1024, k1m = 1024 * 1024;
  struct Case {
    TorrentRecipe recipe;
    bool by_magnet = false;
  };
  const auto v1 = [](TorrentRecipe r) { r.v1_only = true; return r; };
  const auto v2 = [](TorrentRecipe r) { r.v2_only = true; return r; };
  const std::vector<SeedFile> show{{"Season 1/e1.mkv", 200 * 1024 + 7, 61}, {"Season 1/e2.mkv", 90 * 1024, 62}, {"notes.txt", 300, 63}};
  const std::vector<Case> cases{
      {v1({"Small Show Pack", show, false, k16}), false},
      {v1({"Magnet-Pack", show, false, k16}), true},
      {v1({"movie.mkv", {{"movie.mkv", 300 * 1024 + 5, 64}}, true, k16}), false},
      {v1({"clip.mp4", {{"clip.mp4", 200 * 1024 + 9, 65}}, true, k16}), true},
      {v2({"v2 small.mkv", {{"v2 small.mkv", 100 * 1024 + 3, 66}}, true, k16}), false},
      {v2({"v2-big.mp4", {{"v2-big.mp4", k1m + 70 * 1024, 67}}, true, k1m}), true},
      {v2({"v2 pack", show, false, k1m}), false},
      {{"hybrid pack", show, false, k16}, false},
      {{"hybrid-one.mkv", {{"hybrid-one.mkv", k1m + 33 * 1024, 68}}, true, k1m}, true},
      {{"hybrid-magnet", show, false, k1m}, true},
  };
  // All at once: none of them ends before the restart.
  change_settings([&](json& s) { s["maxParallel"] = cases.size(); });
  struct Added {
    const Case* c;
    MadeTorrent made;
    std::string url, id;
  };
  std::vector<Added> added;
  added.reserve(cases.size());
  for (const auto& c : cases) {
    auto recipe = c.recipe;
    recipe.trackers = {tracker.announce_url()};
    const auto seed = root / ("seed-" + std::to_string(added.size()));
    added.push_back({&c, make_torrent(seed, recipe), {}, {}});
    seeder.add(added.back().made, seed);
  }
  for (auto& a : added) {
    ASSERT_TRUE(seeder.wait_seeding(a.made.info_hash, 20s)) << a.c->recipe.name;
    const auto& made = a.made;
    json preview;
    std::string url;
    if (a.c->by_magnet) {
      url = "magnet:?xt=" + (made.v1_hash.empty() ? "urn:btmh:1220" + made.v2_hash : "urn:btih:" + made.v1_hash) +
            "&dn=" + a.c->recipe.name + "&x.pe=127.0.0.1:" + std::to_string(seeder.port()) + "&tr=" + tracker.announce_url();
      preview = ok("probe_link", json{{"url", url}});
    } else {
      const auto opened = open_picked(a.c->recipe.name + ".torrent", made.bytes);
      url = "torrent-file:" + opened["stored"].get<std::string>();
      preview = opened["preview"];
    }
    ASSERT_EQ(preview["name"], a.c->recipe.name) << preview;
    std::set<std::string> shown, paths;
    for (const auto& f : preview["files"]) shown.insert(f["name"].get<std::string>());
    for (const auto& f : a.c->recipe.files) paths.insert(f.path);
    ASSERT_EQ(shown, paths) << "no pad file listed, a single file by its name: " << preview;
    a.url = url;
  }
  // Down before any of them is added: nothing comes before the restart.
  for (const auto& a : added) seeder.pause(a.made.info_hash);
  for (auto& a : added)
    a.id = ok("add_download", json{{"req", {{"url", a.url}, {"title", a.c->recipe.name}}}})["id"];
  for (const auto& a : added)
    ASSERT_TRUE(wait_record(a.id, [](const json& r) { return r.contains("infoHash") && !r["infoHash"].is_null(); }))
        << a.c->recipe.name;
  stop();
  start();
  for (const auto& a : added) seeder.resume(a.made.info_hash);
  seeder.reannounce();

  std::set<std::string> names;
  std::filesystem::path dir;
  for (const auto& a : added) {
    const auto& recipe = a.c->recipe;
    SCOPED_TRACE(recipe.name + (a.c->by_magnet ? " by magnet" : " by .torrent"));
    const auto done = wait_record(a.id, [](const json& r) { return r["status"] == "completed"; });
    ASSERT_TRUE(done) << record(a.id).value_or(json()).dump();
    EXPECT_EQ((*done)["fileName"], recipe.name);
    dir = (*done)["dir"].get<std::string>();
    names.insert(recipe.name);
    const auto at = folder_of(*done);
    std::set<std::string> listed, expected;
    for (const auto& f : (*done)["torrentFiles"]) listed.insert(f["name"].get<std::string>());
    for (const auto& f : recipe.files) {
      expected.insert(f.path);
      EXPECT_EQ(sha256_file(recipe.single_file ? at : at / f.path), a.made.sha256.at(f.path)) << f.path;
    }
    EXPECT_EQ(listed, expected);
    if (recipe.single_file) {
      EXPECT_TRUE(std::filesystem::is_regular_file(at)) << at;
    } else {
      std::set<std::string> on_disk;
      for (const auto& e : entries_under(at))
        if (std::filesystem::is_regular_file(at / e)) on_disk.insert(e);
      EXPECT_EQ(on_disk, expected);
    }
  }
  // Nothing else beside them: no folder of a name holding the same name again.
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, names);
}

// What the user keeps in the folder a torrent goes to is never the torrent's. One case of it.
struct PlacementCase {
  std::string label;
  TorrentRecipe recipe;
  bool by_magnet = false;
  std::optional<std::string> dn;     // the magnet's display name
  std::optional<std::string> title;  // the add's
  std::vector<std::string> users;    // the user's own files in the folder, before the add
  std::string expected;              // where the torrent's files lie: the record's name
};

class TorrentPlacement : public TorrentHost {
 protected:
  struct Added {
    const PlacementCase* c;
    MadeTorrent made;
    std::filesystem::path dir;
    std::string id;
  };

  int prepared = 0;

  static std::string mine(const std::string& path) { return "the user's own " + path + "\n"; }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Seeds each case's torrent and lays the user's files into a folder of the case's own; the
  // seeds stay paused when `paused`.
  std::vector<Added> prepare(const std::vector<PlacementCase>& cases, bool paused) {
    std::vector<Added> added;
    added.reserve(cases.size());
    change_settings([&](json& s) { s["maxParallel"] = cases.size(); });
    for (const auto& c : cases) {
      auto recipe = c.recipe;
      recipe.trackers = {tracker.announce_url()};
      const auto n = std::to_string(prepared++);
      const auto seed = root / ("seed-" + n);
      Added a{&c, make_torrent(seed, recipe), root / "home" / ("into-" + n), {}};
      // A version-2 torrent of one file in a folder: the engine takes the file tree's one file
      // for the torrent's one file, at the top of the seed's folder.
      if (recipe.v2_only && !recipe.single_file && recipe.files.size() == 1)
        std::filesystem::copy_file(seed / recipe.name / recipe.files[0].path, seed / recipe.files[0].path);
      seeder.add(a.made, seed);
      EXPECT_TRUE(seeder.wait_seeding(a.made.info_hash, 20s)) << c.label;
      if (paused) seeder.pause(a.made.info_hash);
      for (const auto& u : c.users) {
        std::filesystem::create_directories((a.dir / u).parent_path());
        std::ofstream(a.dir / u, std::ios::binary) << mine(u);
      }
      std::filesystem::create_directories(a.dir);
      added.push_back(std::move(a));
    }
    return added;
  }

  void add_all(std::vector<Added>& added) {
    for (auto& a : added) {
      const auto& c = *a.c;
      json req{{"dir", a.dir.string()}};
      if (c.by_magnet) {
        const auto& made = a.made;
        std::string url = "magnet:?xt=" + (made.v1_hash.empty() ? "urn:btmh:1220" + made.v2_hash : "urn:btih:" + made.v1_hash);
        if (c.dn) {
          std::string dn = *c.dn;
          for (std::size_t at = dn.find(' '); at != std::string::npos; at = dn.find(' ')) dn.replace(at, 1, "%20");
          url += "&dn=" + dn;
        }
        req["url"] = url + "&x.pe=127.0.0.1:" + std::to_string(seeder.port()) + "&tr=" + tracker.announce_url();
      } else {
        req["url"] = "torrent-file:" + open_picked("t" + std::to_string(&a - added.data()) + ".torrent", a.made.bytes)["stored"].get<std::string>();
      }
      if (c.title) req["title"] = *c.title;
      const auto reply = ok("add_download", json{{"req", req}});
      a.id = reply["id"];
      // A .torrent's names are known at the add: no placeholder names its record even then.
      if (!c.by_magnet && !c.title) {
        EXPECT_EQ(reply["fileName"], c.expected) << c.label;
      }
    }
  }

  // Each torrent complete under the expected name with the seed's bytes, the record named so,
  // and the user's files as they were, by content; nothing else in the folder.
  void check_all(const std::vector<Added>& added) {
    for (const auto& a : added) {
      const auto& c = *a.c;
      SCOPED_TRACE(c.label);
      const auto done = wait_record(a.id, [](const json& r) { return r["status"] == "completed" || r["status"] == "failed"; });
      EXPECT_TRUE(done) << record(a.id).value_or(json()).dump();
      if (!done) continue;  // the other cases still tell what they found
      EXPECT_EQ((*done)["status"], "completed") << done->dump();
      EXPECT_EQ((*done)["fileName"], c.expected);
      std::set<std::string> expected;
      for (const auto& u : c.users) {
        EXPECT_TRUE(read(a.dir / u) == mine(u)) << "the user's " << u << " was written";
        for (std::filesystem::path p = u; !p.empty(); p = p.parent_path()) expected.insert(p.generic_string());
      }
      expected.insert(c.expected);
      // A version-2 torrent's one file in a folder is a single file too.
      const bool single = c.recipe.single_file || (c.recipe.v2_only && c.recipe.files.size() == 1);
      for (const auto& f : c.recipe.files) {
        const auto at = single ? a.dir / c.expected : a.dir / c.expected / f.path;
        EXPECT_EQ(sha256_file(at), a.made.sha256.at(f.path)) << at;
        for (std::filesystem::path p = single ? std::filesystem::path(c.expected) : std::filesystem::path(c.expected) / f.path;
             !p.empty(); p = p.parent_path())
          expected.insert(p.generic_string());
      }
      EXPECT_EQ(entries_under(a.dir), expected);
    }
  }
};

TEST_F(TorrentPlacement, TheUsersFilesKeepTheirBytesAndTheTorrentKeepsItsOwnNames) {
  constexpr int k16 = 16 * 1024;
  const auto v1 = [](TorrentRecipe r) { r.v1_only = true; return r; };
  const auto v2 = [](TorrentRecipe r) { r.v2_only = true; return r; };
  const auto one = [](const std::string& name, unsigned seed) {
    return TorrentRecipe{name, {{name, 150 * 1024 + 11, seed}}, true, k16};
  };
  const std::vector<SeedFile> pack{{"b.bin", 100 * 1024 + 3, 81}, {"sub/c.bin", 60 * 1024, 82}};
  const std::string longest = std::string(176, 'L') + ".mkv";  // the longest name cleaning leaves
  const std::vector<PlacementCase> cases{
      {"magnet without a name, the user's file at its name", v1(one("movie.mkv", 83)), true, std::nullopt, std::nullopt,
       {"movie.mkv"}, "movie (2).mkv"},
      {"magnet named as the user's file", v1(one("clip.bin", 84)), true, "clip.bin", std::nullopt, {"clip.bin"}, "clip (2).bin"},
      {"magnet named as the user's folder", v1({"Pack", pack, false, k16}), true, "Pack", std::nullopt,
       {"Pack/b.bin", "Pack/notes.txt"}, "Pack (2)"},
      {"magnet of a display name", v1(one("film.mkv", 85)), true, "Some Film 2020", std::nullopt, {}, "film.mkv"},
      {"a title of the user's for one file, without its extension", v1(one("rec.mkv", 94)), false, std::nullopt, "My Film",
       {"My Film.mkv"}, "My Film (2).mkv"},
      {"a title of the user's for one file, its extension in capitals", v1(one("rip.mkv", 95)), false, std::nullopt,
       "Movie.MKV", {}, "Movie.MKV"},
      {".torrent without a title, the user's file at its name", v1(one("song.flac", 86)), false, std::nullopt,
       std::nullopt, {"song.flac"}, "song (2).flac"},
      {".torrent of a folder without a title", v1({"Show Pack", pack, false, k16}), false, std::nullopt, std::nullopt, {},
       "Show Pack"},
      {"longest name taken, by .torrent", v1(one(longest, 87)), false, std::nullopt, longest, {longest},
       std::string(172, 'L') + " (2).mkv"},
      {"longest name taken, by magnet", v1(one(longest, 88)), true, std::nullopt, std::nullopt, {longest},
       std::string(172, 'L') + " (2).mkv"},
      {"version 2, one file in a named folder, with its title", v2({"Holiday Trip", {{"holiday.mkv", 90 * 1024, 89}}, false, k16}),
       false, std::nullopt, "Holiday Trip", {}, "holiday.mkv"},
      {"version 2, one file in a named folder, without a title",
       v2({"Holiday Trip 2", {{"holiday2.mkv", 90 * 1024, 90}}, false, k16}), false, std::nullopt, std::nullopt, {},
       "holiday2.mkv"},
  };
  // Paused and resumed before a byte came (a magnet before its metadata too): its next add finds
  // the torrent where its record says it is.
  auto added = prepare(cases, true);
  add_all(added);
  for (const auto& a : added) {
    SCOPED_TRACE(a.c->label);
    ASSERT_TRUE(wait_record(a.id, [](const json& r) { return r.contains("infoHash") && !r["infoHash"].is_null(); }));
    EXPECT_EQ(ok("pause", json{{"id", a.id}}), nullptr);
    ASSERT_TRUE(wait_record(a.id, [](const json& r) { return r["status"] == "paused"; }));
    EXPECT_EQ(ok("resume", json{{"id", a.id}}), nullptr);
  }
  for (const auto& a : added) seeder.resume(a.made.info_hash);
  seeder.reannounce();
  check_all(added);
}

// An earlier version made a single-file torrent's save path, a folder at the file's own path, at
// the add; killed before it saved anything, it left only that empty folder. It is the torrent's:
// the download takes its place and completes, and nothing else is left.
TEST_F(TorrentPlacement, AnEmptyFolderAnEarlierVersionMadeAtASingleFilesPathIsTheTorrents) {
  TorrentRecipe recipe{"old-single.iso", {{"old-single.iso", 120 * 1024 + 1, 93}}, true, 16 * 1024};
  recipe.v1_only = true;
  const std::vector<PlacementCase> cases{{"old layout", recipe, false, std::nullopt, "old-single.iso", {}, "old-single.iso"}};
  auto added = prepare(cases, false);
  auto& a = added.front();
  const auto stored = open_picked("old.torrent", a.made.bytes)["stored"].get<std::string>();
  a.id = ok("add_download", json{{"req", {{"url", "torrent-file:" + stored}, {"title", "old-single.iso"},
                                          {"dir", a.dir.string()}, {"startPaused", true}}}})["id"];
  std::filesystem::create_directory(a.dir / "old-single.iso");
  EXPECT_EQ(ok("resume", json{{"id", a.id}}), nullptr);
  check_all(added);
  EXPECT_TRUE(std::filesystem::is_regular_file(a.dir / "old-single.iso"));
}

// A magnet still without its metadata across a restart, orderly or a kill: the user's file at
// its name stays the user's.
TEST_F(TorrentPlacement, AMagnetRestartedBeforeItsMetadataLeavesTheUsersFileAlone) {
  constexpr int k16 = 16 * 1024;
  const auto one = [](const std::string& name, unsigned seed) {
    TorrentRecipe r{name, {{name, 150 * 1024 + 11, seed}}, true, k16};
    r.v1_only = true;
    return r;
  };
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::string s = std::to_string(signal);
    const std::vector<PlacementCase> cases{
        {"without a name", one("kept" + s + ".mkv", 91), true, std::nullopt, std::nullopt, {"kept" + s + ".mkv"},
         "kept" + s + " (2).mkv"},
        {"named as the user's file", one("named" + s + ".bin", 92), true, "named" + s + ".bin", std::nullopt,
         {"named" + s + ".bin"}, "named" + s + " (2).bin"},
    };
    auto added = prepare(cases, true);
    add_all(added);
    for (const auto& a : added)
      ASSERT_TRUE(wait_record(a.id, [](const json& r) { return r.contains("infoHash") && !r["infoHash"].is_null(); }));
    if (signal == SIGTERM) stop();
    else EXPECT_EQ(host.end_by(SIGKILL, 10s), -1);
    start();
    for (const auto& a : added) seeder.resume(a.made.info_hash);
    seeder.reannounce();
    check_all(added);
  }
}

// A torrent saved before its files went straight into the record's folder kept the record's
// folder and name as its save path, its own folder inside: after an update it goes on there.
TEST_F(TorrentHost, ATorrentSavedWithItsNameTwiceGoesOnWhereItsFilesAre) {
  seeder.pause(album.info_hash);
  const auto opened = open_picked("album.torrent", album.bytes);
  const std::string id = ok("add_download", json{{"req", {{"url", "torrent-file:" + opened["stored"].get<std::string>()}, {"title", "album"}}}})["id"];
  const auto known = wait_record(id, [](const json& r) { return r.contains("infoHash") && !r["infoHash"].is_null(); });
  ASSERT_TRUE(known);
  const auto folder = folder_of(*known);
  stop();
  // Its saved state as an earlier version wrote it: the save path was the record's folder and
  // name, and no name of ours was kept beside it.
  std::filesystem::path resume;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "data"))
    if (e.path().extension() == ".resume") resume = e.path();
  ASSERT_FALSE(resume.empty());
  std::string text;
  {
    std::ifstream in(resume, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto bencoded = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  const auto saved_in = bencoded("save_path") + bencoded((*known)["dir"].get<std::string>());
  ASSERT_NE(text.find(saved_in), std::string::npos) << text.substr(0, 400);
  text.replace(text.find(saved_in), saved_in.size(), bencoded("save_path") + bencoded(folder.string()));
  const auto ours = bencoded("velloran-root") + bencoded("album");
  ASSERT_NE(text.find(ours), std::string::npos);
  text.erase(text.find(ours), ours.size());
  std::ofstream(resume, std::ios::binary | std::ios::trunc) << text;

  start();
  seeder.resume(album.info_hash);
  seeder.reannounce();
  const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed" || r["status"] == "failed"; });
  ASSERT_TRUE(done) << record(id).value_or(json()).dump();
  ASSERT_EQ((*done)["status"], "completed") << done->dump();
  for (const auto& [path, sha] : album.sha256) EXPECT_EQ(sha256_file(folder / "album" / path), sha) << path;
}

// The session holds a torrent once: a second download of it elsewhere is told where the first
// one's files are, and fetches nothing.
TEST_F(TorrentHost, ASecondDownloadOfATorrentNamesWhereTheFirstOnesFilesAre) {
  const auto opened = open_picked("album.torrent", album.bytes);
  const auto add = [&](const json& extra) {
    json req{{"url", "torrent-file:" + opened["stored"].get<std::string>()}, {"title", "album"}};
    req.update(extra);
    return ok("add_download", json{{"req", req}})["id"].get<std::string>();
  };
  const auto first = wait_record(add(json::object()), [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(first);
  const auto elsewhere = root / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const auto second = add(json{{"dir", elsewhere.string()}});
  const auto told = wait_record(second, [](const json& r) { return r["error"].is_string(); });
  ASSERT_TRUE(told) << record(second).value_or(json()).dump();
  EXPECT_NE((*told)["error"].get<std::string>().find("This torrent is already in your list (saved in " +
                                                     folder_of(*first).string() + ")."),
            std::string::npos)
      << *told;
  EXPECT_TRUE(entries_under(elsewhere).empty());
}

// The download folder on a small tmpfs: a torrent of 4 MiB pieces fills it, and the record says
// why and tries again; once there is room, a retry goes on and ends with the seed's bytes.
TEST_F(TorrentHost, AFullDiskIsToldAndTheDownloadGoesOnOnceThereIsRoom) {
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=6m") == 0;
  VL_NEED_TOOL(mounted, "a tmpfs cannot be mounted here; run as root");
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{downloads};
  TorrentRecipe recipe{"large pieces", {{"a.bin", 12 * 1024 * 1024, 61}}};
  recipe.v1_only = true;
  recipe.piece_size = 4 * 1024 * 1024;
  recipe.trackers = {tracker.announce_url()};
  const auto made = make_torrent(root / "seed-large", recipe);
  seeder.add(made, root / "seed-large");
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  const auto opened = open_picked("large.torrent", made.bytes);
  ASSERT_TRUE(opened.contains("stored")) << opened;

  const std::string id =
      ok("add_download", json{{"req", {{"url", "torrent-file:" + opened["stored"].get<std::string>()}, {"title", "large"}}}})["id"];
  const auto full = wait_record(id, [](const json& r) {
    // "Retrying in 5s: Torrent error: ..."
    return r.contains("error") && r["error"].is_string() &&
           r["error"].get<std::string>().ends_with(": Torrent error: No space left on device");
  });
  ASSERT_TRUE(full) << record(id).value_or(json()).dump();
  ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", MS_REMOUNT, "size=32m"), 0);
  const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(done) << record(id).value_or(json()).dump();
  EXPECT_EQ(sha256_file(folder_of(*done) / "a.bin"), made.sha256.at("a.bin"));
}

TEST_F(TorrentHost, RemovedWhileItsLinkIsFetchedLeavesNothingAndCanBeAddedAgain) {
  TestHttpServer web;
  auto served = std::make_shared<ServedFile>();
  served->options.body = album.bytes;
  served->options.delay_head = 4s;
  web.route("/slow.torrent", serve_file(served));
  const auto url = web.url("/slow.torrent");
  const auto before = files_outside({});

  const std::string id = ok("add_download", json{{"req", {{"url", url}, {"title", "album"}}}})["id"];
  for (int i = 0; i < 100 && web.requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(web.requests().size(), 1U) << "the job waits for the server";
  EXPECT_EQ(ok("remove", json{{"id", id}, {"deleteFile", true}}), nullptr);
  EXPECT_FALSE(record(id));
  // Past the server's delay: an add that went on regardless would have been made by now.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(files_outside({}), before) << "nothing was written";
  EXPECT_EQ(seeder.uploaded(album.info_hash), 0U);
  EXPECT_FALSE(std::filesystem::exists(root / "data" / "Velloran" / "torrents" / "session" / (album.info_hash + ".resume")));

  // The same link added again is fetched and completes.
  {
    std::lock_guard lock(served->mutex);
    served->options.delay_head = 0ms;
  }
  const std::string again = ok("add_download", json{{"req", {{"url", url}, {"title", "album"}}}})["id"];
  const auto done = wait_record(again, [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(done) << record(again).value_or(json()).dump();
  const auto folder = folder_of(*done);
  for (const auto& [path, sha] : album.sha256) EXPECT_EQ(sha256_file(folder / path), sha) << path;
}

TEST_F(TorrentHost, PrivateTorrentIsProbedAndFetchedThroughItsTracker) {
  // A private torrent's peers come from its tracker only (no magnet metadata exchange, no
  // peer exchange), so it is offered as a .torrent link.
  TorrentRecipe recipe{"private set", {{"one.bin", 768 * 1024, 11}, {"two.bin", 256 * 1024, 12}}};
  recipe.is_private = true;
  recipe.v1_only = true;
  recipe.trackers = {tracker.announce_url()};
  const auto dir = root / "private-seed";
  const auto made = make_torrent(dir, recipe);
  seeder.add(made, dir);
  ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));
  TestHttpServer web;
  auto served = std::make_shared<ServedFile>();
  served->options.body = made.bytes;
  web.route("/private.torrent", serve_file(served));

  const auto preview = ok("probe_link", json{{"url", web.url("/private.torrent")}});
  ASSERT_EQ(preview["type"], "torrent") << preview;
  EXPECT_EQ(preview["infoHash"], made.info_hash);
  EXPECT_EQ(preview["name"], "private set");
  const auto files = indexes(preview);
  ASSERT_EQ(files.size(), 2U) << preview;

  const auto added = ok("add_download", json{{"req",
                                              {{"url", web.url("/private.torrent")},
                                               {"title", "private set"},
                                               {"torrentSelection", {files.at("one.bin")}}}}});
  const std::string id = added["id"];
  const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed"; });
  ASSERT_TRUE(done) << record(id).value_or(json()).dump();
  EXPECT_EQ((*done)["total"], 768U * 1024);
  const auto folder = folder_of(*done);
  EXPECT_EQ(sha256_file(folder / "one.bin"), made.sha256.at("one.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder / "two.bin"));
}

TEST_F(TorrentHost, NamesAreSavedDecodedSafeAndEachInAFileOfItsOwn) {
  struct Case {
    std::string label;
    bool via_link;  // a .torrent link; otherwise a picked .torrent file
    RawTorrent raw;
    std::string name;                // decoded
    std::vector<std::string> paths;  // decoded and made safe, in the torrent's order
  };
  const std::vector<Case> cases = {
      {"Shift_JIS",
       false,
       {"\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x89\xB9\x8A\x79",  // 日本語の音楽
        {{{"\x8B\xC8:\x88\xEA?.bin"}, 40 * 1024, 21},              // 曲:一?.bin
         {{"\x89\xCC\x8E\x8C", "\x89\xF0\x90\xE0.txt"}, 20 * 1024, 22}},  // 歌詞/解説.txt
        "Shift_JIS"},
       "日本語の音楽",
       {"曲_一_.bin", "歌詞/解説.txt"}},
      {"cp1251",
       true,
       {"\xCC\xF3\xE7\xFB\xEA\xE0",                                          // Музыка
        {{{"\xCE\xF2\xF7\xB8\xF2: \xE8\xF2\xEE\xE3?.txt"}, 30 * 1024, 23},    // Отчёт: итог?.txt
         {{"\xCF\xE5\xF1\xED\xE8", "\xCB\xE5\xF2\xEE.bin"}, 50 * 1024, 24}},  // Песни/Лето.bin
        "cp1251"},
       "Музыка",
       {"Отчёт_ итог_.txt", "Песни/Лето.bin"}},
      // Names that are equal once cleaned: a colon that becomes "_", and two long names that
      // differ only after the 180 bytes a name is cut to.
      {"clashing",
       false,
       {"clash",
        {{{"a:b.txt"}, 40 * 1024, 25},
         {{"a_b.txt"}, 40 * 1024, 26},
         {{std::string(183, 'x') + " Episode 01.mkv"}, 40 * 1024, 27},
         {{std::string(183, 'x') + " Episode 02.mkv"}, 40 * 1024, 28}}},
       "clash",
       {"a_b.txt", "a_b (2).txt", std::string(176, 'x') + ".mkv", std::string(172, 'x') + " (2).mkv"}},
  };
  TestHttpServer web;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto raw = c.raw;
    raw.trackers = {tracker.announce_url()};
    const auto dir = root / ("seed-" + c.label);
    const auto made = make_raw_torrent(dir, raw);
    seeder.add(made, dir);
    ASSERT_TRUE(seeder.wait_seeding(made.info_hash, 20s));

    std::string url;
    json preview;
    if (c.via_link) {
      auto served = std::make_shared<ServedFile>();
      served->options.body = made.bytes;
      web.route("/" + c.label + ".torrent", serve_file(served));
      url = web.url("/" + c.label + ".torrent");
      preview = ok("probe_link", json{{"url", url}});
    } else {
      const auto opened = open_picked(c.label + ".torrent", made.bytes);
      url = "torrent-file:" + opened["stored"].get<std::string>();
      preview = opened["preview"];
    }
    EXPECT_EQ(preview["name"], c.name) << preview;
    std::vector<std::string> shown;
    for (const auto& f : preview["files"]) shown.push_back(f["name"]);
    EXPECT_EQ(shown, c.paths) << preview;

    const auto added = ok("add_download", json{{"req", {{"url", url}, {"title", c.label}}}});
    const std::string id = added["id"];
    const auto done = wait_record(id, [](const json& r) { return r["status"] == "completed"; });
    ASSERT_TRUE(done) << record(id).value_or(json()).dump();
    std::vector<std::string> listed;
    for (const auto& f : (*done)["torrentFiles"]) listed.push_back(f["name"]);
    EXPECT_EQ(listed, c.paths) << "the record lists the files as the preview did";
    // On disk: exactly the decoded, safe names, with the seeder's bytes.
    const auto folder = folder_of(*done);
    std::set<std::string> on_disk, expected;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.is_regular_file()) on_disk.insert(e.path().lexically_relative(folder).string());
    for (const auto& p : c.paths) expected.insert(p);
    EXPECT_EQ(on_disk, expected);
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      std::string key;
      for (const auto& part : c.raw.files[i].path) key += (key.empty() ? "" : "/") + part;
      EXPECT_EQ(sha256_file(folder / c.paths[i]), made.sha256.at(key)) << c.paths[i];
    }
  }
}

TEST_F(TorrentHost, MagnetWhoseMetadataClimbsOutIsRefused) {
  const auto outside = root / "outside";
  const std::string refused = "This torrent was refused: some of its file names would be saved outside the download folder";
  struct Case {
    std::string label;
    RawTorrent raw;
    MadeTorrent made;
    std::string url, id;
  };
  constexpr std::uint64_t kSize = 1024 * 1024;
  std::vector<Case> cases = {
      // With an empty file and a link, which the engine would lay out as soon as the metadata came.
      {"parent",
       {"climb",
        {{{"ok.bin"}, kSize, 31},
         {{"..", "..", "escaped.bin"}, kSize, 32},
         {{"empty.txt"}, 0, 36},
         {{"link"}, 0, 37, std::vector<std::string>{"ok.bin"}}}},
       {},
       {}},
      {"absolute", {"absolute", {{{(outside / "abs.bin").string()}, kSize, 33}}}, {}, {}},
      {"NUL", {"nul", {{{std::string("a\0/../../nul.bin", 16)}, kSize, 34}}}, {}, {}},
      {"name", {"..", {{{"x.bin"}, kSize, 35}}}, {}, {}},
  };
  const auto before = files_outside({});
  // Slow, so that a torrent that ran on would show in the seeder's count long before its end.
  seeder.set_upload_limit(1024 * 1024);
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto dir = root / ("seed-" + c.label);
    c.made = make_raw_torrent(dir, c.raw);
    seeder.add(c.made, dir);
    ASSERT_TRUE(seeder.wait_seeding(c.made.info_hash, 20s));
    const auto magnet = c.made.magnet(seeder.port());

    // The preview says why, once the metadata has come.
    const auto probe = invoke("probe_link", json{{"url", magnet}});
    EXPECT_NE(probe.status, 200) << probe.body;
    EXPECT_NE(probe.body.find(refused), std::string::npos) << probe.body;

    // Added anyway: the record stops with the same sentence.
    c.id = ok("add_download", json{{"req", {{"url", magnet}, {"title", c.label}}}})["id"];
  }
  const auto refused_error = [&](const json& r) {
    return r.contains("error") && r["error"].is_string() && r["error"].get<std::string>().find(refused) != std::string::npos;
  };
  // The refusal is final: no retry would bring other names.
  const auto failed_for_good = [&](const json& r) { return r["status"] == "failed" && refused_error(r); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto stopped = wait_record(c.id, failed_for_good);
    ASSERT_TRUE(stopped) << record(c.id).value_or(json()).dump();
    EXPECT_EQ((*stopped)["retries"], 0);
  }
  // The user's own retry runs the record again and must not set the refused torrent going.
  EventReader events(host);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ok("resume", json{{"id", c.id}});
    ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == c.id; }, 20s));
    const auto again = record(c.id);
    ASSERT_TRUE(again && failed_for_good(*again)) << again.value_or(json()).dump();
  }
  std::this_thread::sleep_for(1s);
  for (const auto& c : cases)
    EXPECT_EQ(seeder.uploaded(c.made.info_hash), 0U) << c.label << ": nothing of a refused torrent is fetched";
  // Nothing was written, in the records' folders or anywhere else.
  EXPECT_EQ(files_outside({}), before);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(downloads / "escaped.bin"));
  EXPECT_FALSE(std::filesystem::exists(root / "home" / "escaped.bin"));
  // Neither the previews nor the refused downloads left anything: no empty file, no link, not
  // the folders made for the records.
  const auto session = root / "data" / "Velloran" / "torrents" / "session";
  ASSERT_TRUE(std::filesystem::is_directory(session));
  EXPECT_EQ(entries_under(session / "probe"), std::set<std::string>{});
  auto left = entries_under(downloads);
  // The session's default folder.
  left.erase("Velloran");
  left.erase("Velloran/Torrents");
  EXPECT_EQ(left, std::set<std::string>{});
  for (const auto& c : cases) EXPECT_EQ(ok("remove", json{{"id", c.id}, {"deleteFile", true}}), nullptr);
}

TEST_F(TorrentHost, OpenTorrentFileRefusals) {
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const auto p = root / "pick" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  };
  const auto before = std::distance(std::filesystem::directory_iterator(root / "data" / "Velloran" / "torrents"),
                                    std::filesystem::directory_iterator());
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {write("notes.txt", album.bytes), "Pick a .torrent file"},
      {(root / "pick" / "missing.torrent").string(), "Pick a .torrent file"},
      {write("empty.torrent", ""), "This is not a valid .torrent file"},
      {write("html.torrent", "<html></html>"), "This is not a valid .torrent file"},
      {write("cut.torrent", album.bytes.substr(0, album.bytes.size() / 2)), "This is not a valid .torrent file"},
  };
  for (const auto& c : cases) {
    const auto r = invoke("open_torrent_file", json{{"path", c.path}});
    EXPECT_NE(r.status, 200) << c.path;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.path << ": " << r.body;
  }
  // No private copy is kept of a file that did not parse.
  const auto after = std::distance(std::filesystem::directory_iterator(root / "data" / "Velloran" / "torrents"),
                                   std::filesystem::directory_iterator());
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velloran::testing
