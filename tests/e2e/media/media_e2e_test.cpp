// Video pages from outside, through the test host: the probe's answers, downloads with a chosen
// format, merging, audio conversion, cookies, the error sentences, pause, resume and removal.
// The fixtures are made here by ffmpeg (lavfi sources, a few seconds each) and served by nginx
// on loopback; the engine is the system's yt-dlp.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "loopback_services.h"
#include "support/need_tool.h"

namespace velloran::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs a shell command line of our own making; its standard output.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Length in seconds of a media file as ffprobe reads it; negative when it cannot.
double media_seconds(const fs::path& file) {
  const auto out = run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file) + " 2>/dev/null");
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

std::string streams_of(const fs::path& file) {
  return run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quoted(file) + " 2>/dev/null");
}

// Processes whose command line mentions `needle` (our test folder is in every engine's).
std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The fixtures, made once for the whole suite.
class Fixtures {
 public:
  static const fs::path& site() {
    static const fs::path folder = make();
    return folder;
  }

 private:
  static fs::path make() {
    const auto site = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("media-site-" + std::to_string(::getpid()));
    fs::remove_all(site);
    for (const char* sub : {"hls", "dash", "cookie", "forbidden", "slow", "webm", "launch", "media"})
      fs::create_directories(site / sub);
    const std::string av = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=3 "
                           "-f lavfi -i sine=frequency=440:duration=3 ";
    const std::string enc = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -shortest ";
    run(av + enc + "-movflags +faststart " + quoted(site / "clip.mp4"));
    fs::copy_file(site / "clip.mp4", site / "clip2.mp4");
    fs::copy_file(site / "clip.mp4", site / "cookie" / "clip.mp4");
    fs::copy_file(site / "clip.mp4", site / "forbidden" / "clip.mp4");
    // A video under names a desktop would run or open as a program, and one at an address
    // without an extension (served as video/mp4).
    for (const char* name : {"clip.desktop", "clip.mp4.desktop", "clip.sh"})
      fs::copy_file(site / "clip.mp4", site / "launch" / name);
    fs::copy_file(site / "clip.mp4", site / "media" / "12345");
    run(av + "-map 0:v -map 1:a " + enc + "-f dash -seg_duration 1 -use_template 1 -use_timeline 0 " +
        "-adaptation_sets 'id=0,streams=v id=1,streams=a' " + quoted(site / "dash" / "clip.mpd"));
    run(av + "-filter_complex '[0:v]split=2[a][b];[b]scale=160:120[b2]' -map '[a]' -map 1:a -map '[b2]' -map 1:a " +
        enc + "-b:v:0 400k -b:v:1 150k -f hls -hls_time 1 -hls_playlist_type vod -master_pl_name master.m3u8 " +
        "-var_stream_map 'v:0,a:0 v:1,a:1' " + quoted(site / "hls" / "v%v.m3u8"));
    // Six seconds of noise at a high rate: large enough to be paused while nginx holds it back.
    run("ffmpeg -v error -y -f lavfi -i 'nullsrc=size=320x240:rate=25:duration=6,geq=random(1)*255:128:128' "
        "-f lavfi -i sine=frequency=440:duration=6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 1200k "
        "-c:a aac -shortest -movflags +faststart " + quoted(site / "slow" / "clip.mp4"));
    // The same DASH streams under ids of the kind pages use ("@", "%", letters beyond ASCII),
    // which the engine keeps in its format ids.
    {
      std::ifstream in(site / "dash" / "clip.mpd");
      std::stringstream text;
      text << in.rdbuf();
      auto mpd = text.str();
      const auto replace_first = [&](const std::string& from, const std::string& to) {
        if (const auto at = mpd.find(from); at != std::string::npos) mpd.replace(at, from.size(), to);
      };
      for (const char* n : {"0", "0", "1", "1"}) replace_first("$RepresentationID$", n);
      replace_first("<Representation id=\"0\"", "<Representation id=\"vid\u00e9o@240%1\"");
      replace_first("<Representation id=\"1\"", "<Representation id=\"audio@69k\"");
      std::ofstream(site / "dash" / "ids.mpd") << mpd;
    }
    const auto page = [&](const fs::path& file, const std::string& title, const std::string& body) {
      std::ofstream(file) << "<!doctype html><html><head><title>" << title << "</title></head><body>" << body
                          << "</body></html>\n";
    };
    page(site / "one.html", "One clip", R"(<video src="clip.mp4" controls></video>)");
    page(site / "two.html", "Two clips", R"(<video src="clip.mp4"></video><p>and</p><video src="clip2.mp4"></video>)");
    page(site / "hls.html", "Streams", R"(<video><source src="hls/master.m3u8" type="application/x-mpegURL"></video>)");
    page(site / "dash.html", "Dash", R"(<video><source src="dash/clip.mpd" type="application/dash+xml"></video>)");
    page(site / "plain.html", "Nothing here", "<p>No media at all.</p>");
    page(site / "cookie" / "one.html", "Members", R"(<video src="clip.mp4"></video>)");
    page(site / "slow" / "one.html", "Slow", R"(<video src="clip.mp4"></video>)");
    page(site / "ids.html", "Ids", R"(<video><source src="dash/ids.mpd" type="application/dash+xml"></video>)");
    page(site / "webm" / "a.html", "Same", R"(<video src="a.webm"></video>)");
    page(site / "webm" / "b.html", "Same", R"(<video src="b.webm"></video>)");
    page(site / "launch" / "desktop.html", "Holiday", R"(<video src="clip.desktop"></video>)");
    page(site / "launch" / "double.html", "Holiday", R"(<video src="clip.mp4.desktop"></video>)");
    page(site / "launch" / "script.html", "Holiday", R"(<video src="clip.sh"></video>)");
    page(site / "lecture.html", "Lecture 1/2 - Algebra", R"(<video src="clip.mp4"></video>)");
    return site;
  }
};

// The fixtures go with the test program.
class SiteCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("media-site-" + std::to_string(::getpid())), ec);
  }
};
[[maybe_unused]] const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new SiteCleanup);

const std::string kServerBlock =
    "    types { text/html html; video/mp4 mp4; application/vnd.apple.mpegurl m3u8; video/mp2t ts;"
    " application/dash+xml mpd; video/iso.segment m4s; video/webm webm; }\n"
    "    location /cookie/ { if ($cookie_session != \"ok\") { return 403; } }\n"
    "    location /forbidden/ { return 403; }\n"
    "    location /gone/ { return 410; }\n"
    "    location /slow/ { limit_rate 150k; }\n"
    "    location /media/ { types { } default_type video/mp4; }\n";

class MediaHost : public ::testing::Test {
 protected:
  fs::path root;
  fs::path downloads;
  HostProcess host;
  const std::string token = "media-t0k3n";
  std::unique_ptr<Nginx> nginx;

  void SetUp() override {
    VL_NEED_TOOL(Nginx::available() && run("for t in yt-dlp ffmpeg ffprobe; do command -v $t; done | wc -l") == "3\n",
                 "nginx, yt-dlp, ffmpeg or ffprobe is missing");
    const auto& site = Fixtures::site();
    ASSERT_TRUE(fs::exists(site / "dash" / "clip.mpd"));
    ASSERT_TRUE(fs::exists(site / "hls" / "master.m3u8"));
    nginx = std::make_unique<Nginx>(site, nullptr, kServerBlock);
    ASSERT_TRUE(nginx->running());
    root = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" /
           ("media-host-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(root);
    downloads = root / "home" / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(root / "config");
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    fs::create_directories(root / "page");
    std::ofstream(root / "page" / "index.html") << "<!doctype html><title>page</title>";
    ASSERT_EQ(host.start(root, token, {"--page", (root / "page").string()}), "");
  }

  void TearDown() override {
    host.stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  HostReply invoke(const std::string& command, const json& args) { return host.invoke(command, args); }
  json ok(const std::string& command, const json& args = json::object()) { return host.ok(command, args); }
  json probe(const std::string& path) { return ok("probe_link", json{{"url", nginx->url(path)}}); }

  // The record as the add step made it.
  json add_media_record(const std::string& path, const json& media = json::object(), const json& extra = {}) {
    json req{{"url", nginx->url(path)}, {"kind", "media"}};
    if (!media.empty()) req["media"] = media;
    if (extra.is_object())
      for (const auto& [k, v] : extra.items()) req[k] = v;
    return ok("add_download", json{{"req", req}});
  }
  std::string add_media(const std::string& path, const json& media = json::object(), const json& extra = {}) {
    const auto added = add_media_record(path, media, extra);
    return added.is_object() ? added["id"].get<std::string>() : std::string();
  }
  // Starts the host again with only `tools` on its PATH.
  void restart_with_path(const fs::path& tools) {
    host.stop();
    fs::create_directories(tools);
    ASSERT_EQ(host.start(root, token, {"--page", (root / "page").string()}, {"PATH=" + tools.string()}), "");
  }
  // Every file below the downloads folder.
  std::vector<fs::path> downloaded_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(downloads))
      if (!e.is_directory()) files.push_back(e.path());
    return files;
  }
  json record(const std::string& id) {
    for (const auto& d : ok("list_downloads"))
      if (d["id"] == id) return d;
    return json();
  }
  fs::path file_of(const json& d) { return fs::path(d["dir"].get<std::string>()) / d["fileName"].get<std::string>(); }
  // The engine processes of this test's host (their command lines name its data folder).
  std::vector<pid_t> engines() { return processes_mentioning((root / "data").string()); }
};

const json* format_labelled(const json& answer, const std::string& label) {
  for (const auto& f : answer["formats"])
    if (f["label"] == label) return &f;
  return nullptr;
}

TEST_F(MediaHost, ProbeAnswersForEachPage) {
  const auto one = probe("/one.html");
  EXPECT_EQ(one["type"], "media");
  EXPECT_EQ(one["isPlaylist"], false);
  ASSERT_FALSE(one["formats"].empty());
  EXPECT_EQ(one["formats"].back()["id"], "mp3-128");

  const auto two = probe("/two.html");
  EXPECT_EQ(two["type"], "media");
  EXPECT_EQ(two["isPlaylist"], true);
  EXPECT_TRUE(two["formats"].empty());
  ASSERT_EQ(two["entries"].size(), 2U);
  EXPECT_EQ(two["entries"][0]["url"], nginx->url("/clip.mp4"));
  EXPECT_EQ(two["entries"][1]["url"], nginx->url("/clip2.mp4"));

  const auto hls = probe("/hls.html");
  EXPECT_EQ(hls["type"], "media");
  EXPECT_NE(format_labelled(hls, "240p"), nullptr) << hls.dump();
  EXPECT_NE(format_labelled(hls, "120p"), nullptr) << hls.dump();

  const auto dash = probe("/dash.html");
  const auto* video = format_labelled(dash, "240p");
  ASSERT_NE(video, nullptr) << dash.dump();
  EXPECT_NE((*video)["selector"].get<std::string>().find("+bestaudio"), std::string::npos);

  // A page the engine cannot read stays a file; a direct file is a file.
  const auto plain = probe("/plain.html");
  EXPECT_EQ(plain["type"], "file");
  EXPECT_EQ(plain["category"], "Documents");
  EXPECT_EQ(probe("/clip.mp4")["type"], "file");
}

TEST_F(MediaHost, DownloadsWithChosenFormatsMergingAndConversion) {
  EventReader events(host);
  std::this_thread::sleep_for(200ms);
  const auto hls = probe("/hls.html");
  const auto* small = format_labelled(hls, "120p");
  ASSERT_NE(small, nullptr);
  const auto dash = probe("/dash.html");
  const auto* dash_video = format_labelled(dash, "240p");
  ASSERT_NE(dash_video, nullptr);
  // A page's own format ids ("@", "%", letters beyond ASCII) stay in the choices the list offers.
  const auto own_ids = probe("/ids.html");
  const auto* ids_video = format_labelled(own_ids, "240p");
  ASSERT_NE(ids_video, nullptr) << own_ids.dump();
  EXPECT_NE((*ids_video)["selector"].get<std::string>().find("vid\u00e9o@240%1+bestaudio"), std::string::npos);

  struct Case {
    std::string name, path;
    json media;
    bool merges;
    std::string ext, streams;
  };
  const Case cases[] = {
      {"page with one video", "/one.html", json::object(), false, ".mp4", "video\naudio\n"},
      {"direct link", "/clip.mp4", json::object(), false, ".mp4", "video\naudio\n"},
      {"HLS variant", "/hls.html", {{"format", (*small)["selector"]}}, false, ".mp4", "video\naudio\n"},
      {"DASH video and sound", "/dash.html", {{"format", (*dash_video)["selector"]}}, true, ".mp4",
       "video\naudio\n"},
      {"DASH with the page's own ids", "/ids.html", {{"format", (*ids_video)["selector"]}}, true, ".mp4",
       "video\naudio\n"},
      {"MP3", "/one.html", {{"audioFormat", "mp3"}, {"audioKbps", 128}}, true, ".mp3", "audio\n"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(add_media(c.path, c.media));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& id = ids[i];
    ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == id; })) << c.name;
    const auto d = record(id);
    EXPECT_EQ(d["status"], "completed") << c.name;
    const auto file = file_of(d);
    EXPECT_TRUE(fs::is_regular_file(file)) << c.name << " " << file;
    EXPECT_EQ(file.extension(), c.ext) << c.name;
    EXPECT_EQ(file.parent_path(), fs::path(d["dir"].get<std::string>()));
    EXPECT_EQ(d["total"], fs::file_size(file)) << c.name;
    EXPECT_NEAR(media_seconds(file), 3.0, 0.3) << c.name;
    EXPECT_EQ(streams_of(file), c.streams) << c.name;
    const bool merged = events
                            .wait("download:upsert", [&](const json& p) { return p["id"] == id && p["status"] == "merging"; },
                                  0s)
                            .has_value();
    EXPECT_EQ(merged, c.merges) << c.name;
  }
  // The work folders are gone with the runs.
  for (const auto& id : ids) EXPECT_FALSE(fs::exists(root / "data" / "Velloran" / "temp" / id));
}

TEST_F(MediaHost, FailuresGiveTheirSentenceAtOnce) {
  EventReader events(host);
  std::this_thread::sleep_for(200ms);
  const struct {
    std::string path, sentence;
  } cases[] = {
      {"/missing.mp4", "This video was not found. It may have been deleted or the link is wrong."},
      {"/forbidden/clip.mp4",
       "The site refused the request. Open the video in your browser and try the Download button there."},
      {"/cookie/one.html",
       "The site refused the request. Open the video in your browser and try the Download button there."},
      {"/plain.html", "This site is not supported for video extraction. Try the direct file link instead."},
      // Gone says for good what "not found" says, for a stream's own link and for a page.
      {"/gone/clip.m3u8", "This video was not found. It may have been deleted or the link is wrong."},
      {"/gone/clip.mpd", "This video was not found. It may have been deleted or the link is wrong."},
      {"/gone/one.html", "This video was not found. It may have been deleted or the link is wrong."},
  };
  for (const auto& c : cases) {
    const auto id = add_media(c.path);
    const auto failed = events.wait("download:failed", [&](const json& p) { return p["id"] == id; });
    ASSERT_TRUE(failed) << c.path;
    const auto d = record(id);
    EXPECT_EQ(d["status"], "failed") << c.path;  // final: not queued for a retry
    EXPECT_EQ(d["error"], c.sentence) << c.path;
  }
}

TEST_F(MediaHost, CookieJarOpensTheMembersPage) {
  EventReader events(host);
  std::this_thread::sleep_for(200ms);
  const json jar = json::array({{{"domain", "127.0.0.1"}, {"path", "/"}, {"secure", false}, {"httpOnly", true},
                                 {"expires", 0}, {"name", "session"}, {"value", "ok"}}});
  const auto id = add_media("/cookie/one.html", json::object(), json{{"cookieJar", jar}});
  ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == id; }));
  const auto file = file_of(record(id));
  EXPECT_NEAR(media_seconds(file), 3.0, 0.3);
  // The cookies file did not outlive the run.
  const auto cookies = root / "data" / "Velloran" / "temp" / "cookies";
  if (fs::exists(cookies)) {
    EXPECT_TRUE(fs::is_empty(cookies));
  }
}

TEST_F(MediaHost, PauseResumeAndRemoveWhileRunning) {
  EventReader events(host);
  std::this_thread::sleep_for(200ms);
  const auto id = add_media("/slow/one.html");
  ASSERT_TRUE(events.wait("downloads:tick", [&](const json& p) {
    for (const auto& item : p)
      if (item["id"] == id && item["done"].get<std::uint64_t>() > 100'000) return true;
    return false;
  }));
  ASSERT_FALSE(engines().empty());
  ok("pause", json{{"id", id}});
  const auto paused_at = std::chrono::steady_clock::now();
  while (!engines().empty() && std::chrono::steady_clock::now() - paused_at < 1s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(engines().empty()) << "the engine's process group outlived the pause by a second";
  EXPECT_EQ(record(id)["status"], "paused");

  ok("resume", json{{"id", id}});
  ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == id; }));
  const auto file = file_of(record(id));
  EXPECT_NEAR(media_seconds(file), 6.0, 0.3);
  // Progress reached the page with speed and time left while it ran.
  bool figures = false;
  for (const auto& t : events.ticks_of(id))
    figures = figures || (t["speed"].get<std::uint64_t>() > 0 && !t["eta"].is_null() && t["total"] > 0);
  EXPECT_TRUE(figures);

  // Removal while the engine runs ends its group too.
  const auto second = add_media("/slow/one.html", json::object(), json{{"fileName", "second.mp4"}});
  ASSERT_TRUE(events.wait("downloads:tick", [&](const json& p) {
    for (const auto& item : p)
      if (item["id"] == second && item["done"].get<std::uint64_t>() > 0) return true;
    return false;
  }));
  ok("remove", json{{"id", second}, {"deleteFile", true}});
  const auto removed_at = std::chrono::steady_clock::now();
  while (!engines().empty() && std::chrono::steady_clock::now() - removed_at < 1s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(engines().empty()) << "the engine's process group outlived the removal by a second";
  ASSERT_TRUE(events.wait("download:removed", [&](const json& p) { return p["id"] == second; }, 10s));
}

// The title is the user's file name, never part of the engine's output template, which expands
// variables and "~": each one is saved as the cleaned title in the chosen folder, nothing
// anywhere else. And a second video of the same title never takes the first one's file.
TEST_F(MediaHost, FilesLandUnderTheNameTheUserSees) {
  EventReader events(host);
  std::this_thread::sleep_for(200ms);
  const std::string titles[] = {"Why $HOME matters", "${HOME} and ${X}", "$PWD", "~/notes", "~",
                                "%(id)s clip",       "100%% sure",       "back\\slash $$"};
  std::vector<json> added;
  for (const auto& title : titles) added.push_back(add_media_record("/one.html", json::object(), json{{"title", title}}));
  for (std::size_t i = 0; i < std::size(titles); ++i) {
    const auto id = added[i]["id"].get<std::string>();
    ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == id; }, 60s)) << titles[i];
    const auto d = record(id);
    EXPECT_EQ(d["status"], "completed") << titles[i] << " " << d.dump();
    EXPECT_EQ(file_of(d), file_of(added[i])) << titles[i];  // the folder and name the add step chose
    EXPECT_EQ(file_of(d).parent_path().string().rfind(downloads.string(), 0), 0U) << titles[i];
    EXPECT_NEAR(media_seconds(file_of(d)), 3.0, 0.3) << titles[i];
  }
  EXPECT_EQ(downloaded_files().size(), std::size(titles));
  if (const char* pwd = std::getenv("PWD")) {
    EXPECT_FALSE(fs::exists(std::string(pwd) + ".mp4"));
  }
  // Beside the downloads, the home holds only what every start writes there: Firefox's host
  // registration (the other browsers' go below the configuration folder, which is elsewhere here).
  const auto registration = root / "home" / ".mozilla" / "native-messaging-hosts" / "com.velloran.host.json";
  EXPECT_TRUE(fs::is_regular_file(registration));
  std::vector<fs::path> elsewhere;
  for (auto it = fs::recursive_directory_iterator(root / "home"); it != fs::recursive_directory_iterator(); ++it) {
    const auto& at = it->path();
    if (at == downloads) {
      it.disable_recursion_pending();
    } else if (at != registration && (!it->is_directory() || registration.string().rfind(at.string() + "/", 0) != 0)) {
      elsewhere.push_back(at);
    }
  }
  EXPECT_EQ(elsewhere, std::vector<fs::path>{});

  // Two different videos with one title and the engine's own extension: each keeps its own file.
  // Two different WebM videos, 2 and 3 seconds long (made here: only this test needs them).
  for (const auto& [name, seconds] : {std::pair{"a", "2"}, std::pair{"b", "3"}})
    run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=96x72:rate=10:duration=") + seconds +
        " -f lavfi -i sine=frequency=440:duration=" + seconds +
        " -c:v libvpx -deadline realtime -cpu-used 8 -b:v 100k -c:a libopus -shortest " +
        quoted(Fixtures::site() / "webm" / (std::string(name) + ".webm")));
  ASSERT_TRUE(fs::exists(Fixtures::site() / "webm" / "b.webm"));
  const auto first = add_media("/webm/a.html", json::object(), json{{"title", "Same"}});
  ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == first; }));
  const auto second = add_media("/webm/b.html", json::object(), json{{"title", "Same"}});
  ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == second; }));
  const auto a = file_of(record(first));
  const auto b = file_of(record(second));
  EXPECT_EQ(a.filename(), "Same.webm");
  EXPECT_NE(a, b);
  EXPECT_EQ(b.parent_path(), a.parent_path());
  EXPECT_EQ(b.extension(), ".webm");
  EXPECT_NEAR(media_seconds(a), 2.0, 0.3);
  EXPECT_NEAR(media_seconds(b), 3.0, 0.3);
  // Removing one with its file leaves the other's.
  ok("remove", json{{"id", first}, {"deleteFile", true}});
  ASSERT_TRUE(events.wait("download:removed", [&](const json& p) { return p["id"] == first; }, 10s));
  EXPECT_TRUE(fs::exists(b));
}

// The page's own data names the engine's file (a "<video src>", an address without an
// extension) and the title: it chooses neither a type beyond the media types nor a shorter name.
TEST_F(MediaHost, PageDataDecidesNeitherTypeNorName) {
  EventReader events(host);
  std::this_thread::sleep_for(200ms);
  // The title as the add dialog sends it, from the probe.
  const auto lecture = probe("/lecture.html");
  ASSERT_EQ(lecture["type"], "media") << lecture.dump();
  const std::string title = lecture["title"];
  ASSERT_EQ(title.rfind("Lecture 1/2 - Algebra", 0), 0U) << title;
  std::string title_name = title;
  for (auto& ch : title_name)
    if (ch == '/') ch = '_';
  const struct {
    std::string path, title, file;
  } cases[] = {
      {"/launch/desktop.html", "Holiday", "Holiday.mp4"},
      {"/launch/double.html", "Holiday two", "Holiday two.mp4"},
      {"/launch/script.html", "Holiday three", "Holiday three.mp4"},
      {"/media/12345", "Holiday four", "Holiday four.mp4"},
      {"/lecture.html", title, title_name + ".mp4"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(add_media(c.path, json::object(), json{{"title", c.title}}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == ids[i]; })) << c.path;
    const auto d = record(ids[i]);
    EXPECT_EQ(d["status"], "completed") << c.path;
    EXPECT_EQ(d["category"], "Video") << c.path;
    EXPECT_EQ(d["fileName"], c.file) << c.path;
    EXPECT_NEAR(media_seconds(file_of(d)), 3.0, 0.3) << c.path;
  }
  for (const auto& f : downloaded_files()) EXPECT_EQ(f.extension(), ".mp4") << f;

  // Structured data that rates the video "NaN": the engine writes NaN in its document, and the
  // page is still offered as the video, not as its HTML file.
  std::ofstream(Fixtures::site() / "rated.html")
      << R"(<!doctype html><html><head><title>Rated</title><script type="application/ld+json">)"
      << R"({"@context":"https://schema.org","@type":"VideoObject","name":"Rated","contentUrl":")"
      << nginx->url("/clip.mp4") << R"(","aggregateRating":{"@type":"AggregateRating","ratingValue":"NaN"}})"
      << "</script></head><body></body></html>\n";
  const auto rated = probe("/rated.html");
  EXPECT_EQ(rated["type"], "media") << rated.dump();
  EXPECT_EQ(rated["title"], "Rated") << rated.dump();

  // One download is one file: a selection of several is refused when it is added.
  const auto several = invoke("add_download", json{{"req", {{"url", nginx->url("/one.html")}, {"kind", "media"},
                                                            {"media", {{"format", "137,140"}}}}}});
  EXPECT_NE(several.status, 200);
  EXPECT_EQ(json::parse(several.body, nullptr, false),
            "This format selection asks for several files at once (\",\" or \"all\"): choose one format.");
}

// Both tools are separate packages that ours only recommends. A choice that needs ffmpeg fails at
// once without it, naming the package, and leaves no part files; the default choice and a choice
// with a single-file alternative still work when the page has a single file. Without the engine
// every video download fails at once.
TEST_F(MediaHost, MissingToolsNameTheirPackagesAndFailAtOnce) {
  const auto tools = root / "tools";
  fs::create_directories(tools);
  fs::create_symlink("/usr/bin/yt-dlp", tools / "yt-dlp");
  restart_with_path(tools);
  {
    EventReader events(host);
    std::this_thread::sleep_for(200ms);
    const auto dash = probe("/dash.html");
    const auto* video = format_labelled(dash, "240p");
    ASSERT_NE(video, nullptr) << dash.dump();
    const struct {
      std::string path;
      json media;
      std::string sentence;
    } cases[] = {
        {"/dash.html", {{"format", (*video)["selector"]}},
         "ffmpeg is needed to merge video and sound: install the ffmpeg package."},
        {"/one.html", {{"audioFormat", "mp3"}, {"audioKbps", 128}},
         "ffmpeg is needed to convert the sound: install the ffmpeg package."},
        {"/dash.html", {{"format", "bv*[height<=720]+ba/b[height<=720]"}},
         "ffmpeg is needed to merge video and sound: install the ffmpeg package."},
    };
    for (const auto& c : cases) {
      const auto id = add_media(c.path, c.media);
      ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == id; }, 30s)) << c.path;
      const auto d = record(id);
      EXPECT_EQ(d["status"], "failed") << c.path;  // final: not queued for a retry
      EXPECT_EQ(d["error"], c.sentence) << c.path;
      const auto work = root / "data" / "Velloran" / "temp" / id;
      if (fs::exists(work)) {
        EXPECT_TRUE(fs::is_empty(work)) << c.path;
      }
    }
    EXPECT_TRUE(downloaded_files().empty());
    const auto plain = add_media("/one.html");
    ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == plain; }));
    EXPECT_EQ(streams_of(file_of(record(plain))), "video\naudio\n");
    // A preset of the add dialog runs its single-file alternative, after the "/", where the page
    // has one (each HLS variant holds picture and sound; the DASH page above has none).
    const auto preset = add_media("/hls.html", {{"format", "bv*[height<=720]+ba/b[height<=720]"}});
    ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == preset; }));
    // Without ffmpeg the engine cannot rewrap the stream's TS packets, so ffprobe also lists them
    // by program; picture and sound are there all the same.
    const auto preset_streams = streams_of(file_of(record(preset)));
    EXPECT_EQ(preset_streams.rfind("video\naudio\n", 0), 0U) << preset_streams;
    EXPECT_NEAR(media_seconds(file_of(record(preset))), 3.0, 0.3);
  }
  restart_with_path(root / "no-tools");
  EventReader events(host);
  std::this_thread::sleep_for(200ms);
  const auto id = add_media("/one.html");
  ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == id; }, 30s));
  const auto d = record(id);
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["error"], "The video engine (yt-dlp) is missing: install the yt-dlp package.");
}

// An engine on the PATH that the system cannot start: its Python removed (the interpreter its
// first line names is gone), a file of machine code for no machine, a text without a "#!" line.
// The guard's shell stands in front of each; the probe and the download say the engine could not
// start, the download fails for good, and the text is never run as a shell script.
TEST_F(MediaHost, AnEngineThatCannotStartIsToldSo) {
  const auto ran = root / "ran";
  const struct {
    std::string name, content, sentence;
  } engines[] = {
      {"its interpreter is gone", "#!/nonexistent/python3\nprint('ran')\n",
       "Could not start the video engine: No such file or directory (its interpreter /nonexistent/python3)"},
      {"machine code of no machine", std::string("\x7f" "ELF\x09\x09\x09 garbage", 16) + std::string(200, 'x'),
       "Could not start the video engine: Exec format error"},
      {"no #! line", "touch '" + ran.string() + "'\n",
       "Could not start the video engine: Exec format error (neither a program nor a script that names its "
       "interpreter)"},
  };
  for (std::size_t i = 0; i < std::size(engines); ++i) {
    const auto& e = engines[i];
    const auto folder = root / ("engine-" + std::to_string(i));
    fs::create_directories(folder);
    std::ofstream(folder / "yt-dlp", std::ios::binary) << e.content;
    fs::permissions(folder / "yt-dlp", fs::perms::owner_all);
    fs::create_symlink("/usr/bin/ffmpeg", folder / "ffmpeg");
    restart_with_path(folder);
    EventReader events(host);
    const auto probed = invoke("probe_link", json{{"url", nginx->url("/hls/master.m3u8")}});
    EXPECT_EQ(json::parse(probed.body, nullptr, false), e.sentence) << e.name << " " << probed.body;
    const auto id = add_media("/one.html");
    ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == id; }, 30s)) << e.name;
    const auto d = record(id);
    EXPECT_EQ(d["status"], "failed") << e.name;  // final: not queued for a retry
    EXPECT_EQ(d["error"], e.sentence) << e.name;
    EXPECT_FALSE(fs::exists(ran)) << e.name << ": it ran as a shell script";
  }
}

// The sentences of an ffmpeg that is there but does not do its part.
const std::string kJoinFailed =
    "ffmpeg could not join the video and sound into one file. Reinstall the ffmpeg package and try again.";
const std::string kConvertFailed = "ffmpeg could not convert the sound. Reinstall the ffmpeg package and try again.";

// Waits until `done` holds, at most `limit`; whether it did.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An ffmpeg on the PATH that cannot run (a broken upgrade: the loader fails, exit 127) or that
// answers "-version" and fails every job: the engine fetches the streams, cannot join them and
// exits 0; it fails the conversion with advice about an option the user never sees. Neither is
// "completed", each says what happened, and the fetched streams do not stay. Without any ffmpeg
// the work folder does not stay either.
TEST_F(MediaHost, AnFfmpegThatDoesNotWorkFinishesNothing) {
  const auto dash = probe("/dash.html");
  const auto* video = format_labelled(dash, "240p");
  ASSERT_NE(video, nullptr) << dash.dump();
  const std::string selector = (*video)["selector"];
  const struct {
    std::string name, script, join, convert;
  } tools[] = {
      {"does not load",
       "echo \"$0: error while loading shared libraries: libavdevice.so.59: cannot open shared object file: No such "
       "file or directory\" >&2\nexit 127\n",
       kJoinFailed, kConvertFailed},
      {"fails every job",
       "for a in \"$@\"; do [ \"$a\" = -version ] && exec \"/usr/bin/${0##*/}\" -version; done\n"
       "echo 'Segmentation fault' >&2\nexit 139\n",
       kJoinFailed, kConvertFailed},
      {"missing", "", "ffmpeg is needed to merge video and sound: install the ffmpeg package.",
       "ffmpeg is needed to convert the sound: install the ffmpeg package."},
  };
  for (std::size_t t = 0; t < std::size(tools); ++t) {
    const auto& tool = tools[t];
    const auto folder = root / ("tools-" + std::to_string(t));
    fs::create_directories(folder);
    fs::create_symlink("/usr/bin/yt-dlp", folder / "yt-dlp");
    if (!tool.script.empty())
      for (const char* name : {"ffmpeg", "ffprobe"}) {
        std::ofstream(folder / name) << "#!/bin/sh\n" << tool.script;
        fs::permissions(folder / name, fs::perms::owner_all);
      }
    restart_with_path(folder);
    EventReader events(host);
    const struct {
      std::string path;
      json media;
      std::string sentence;
    } cases[] = {
        {"/dash.html", {{"format", selector}}, tool.join},
        {"/one.html", {{"audioFormat", "mp3"}, {"audioKbps", 128}}, tool.convert},
    };
    for (const auto& c : cases) {
      const auto id = add_media(c.path, c.media, json{{"title", "Split clip"}});
      ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == id; }, 60s))
          << tool.name << " " << c.path << " " << record(id).dump();
      const auto d = record(id);
      EXPECT_EQ(d["status"], "failed") << tool.name << " " << c.path;  // final: not queued for a retry
      EXPECT_EQ(d["error"], c.sentence) << tool.name << " " << c.path;
      EXPECT_FALSE(fs::exists(root / "data" / "Velloran" / "temp" / id)) << tool.name << " " << c.path;
    }
    EXPECT_EQ(downloaded_files(), std::vector<fs::path>{}) << tool.name;
  }
}

// An ffmpeg that exits 0 having written another thing than asked under the name it was given,
// or nothing, or a file beside that name. The engine takes it at its word; the download must not:
// none of these is "completed", each fails for good with ffmpeg's sentence (the rename the engine
// could not make with its reason), and nothing fetched stays behind.
TEST_F(MediaHost, AFileFfmpegMadeWrongIsNeverCompleted) {
  const auto dash = probe("/dash.html");
  const auto* video = format_labelled(dash, "240p");
  ASSERT_NE(video, nullptr) << dash.dump();
  const json join = {{"format", (*video)["selector"]}};
  const json mp3 = {{"audioFormat", "mp3"}, {"audioKbps", 128}};
  const auto tools = root / "wrong-ffmpeg";
  const auto recipe = root / "recipe";
  fs::create_directories(tools);
  fs::create_symlink("/usr/bin/yt-dlp", tools / "yt-dlp");
  fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  // It answers the engine's questions about itself as ffmpeg does; a job runs the recipe with
  // $in1, $in2 (the inputs) and $out (the name it was given).
  std::ofstream(tools / "ffmpeg") << "#!/bin/sh\n"
                                     "for a in \"$@\"; do case \"$a\" in -version|-bsfs|-h|-encoders) exec /usr/bin/ffmpeg \"$@\";; esac; done\n"
                                     "in1=; in2=; out=; prev=\n"
                                     "for a in \"$@\"; do\n"
                                     "  if [ \"$prev\" = -i ]; then if [ -z \"$in1\" ]; then in1=\"${a#file:}\"; else in2=\"${a#file:}\"; fi; fi\n"
                                     "  prev=\"$a\"; out=\"${a#file:}\"\n"
                                     "done\n"
                                     "ff='/usr/bin/ffmpeg -v error -y'\n"
                                     ". '" << recipe.string() << "'\nexit 0\n";
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  restart_with_path(tools);
  EventReader events(host);
  const struct {
    std::string name;
    json media;
    std::string recipe, sentence;
  } cases[] = {
      {"the sound alone as raw AAC under .mp4", join, "$ff -i \"$in2\" -c copy -f adts \"$out\"", kJoinFailed},
      {"Matroska under .mp4", join, "$ff -i \"$in1\" -i \"$in2\" -map 0:v -map 1:a -c copy -f matroska \"$out\"",
       kJoinFailed},
      {"random bytes under .mp4", join, "head -c 60000 /dev/urandom > \"$out\"", kJoinFailed},
      {"an MP4 cut in half", join,
       "$ff -i \"$in1\" -i \"$in2\" -map 0:v -map 1:a -c copy -movflags +faststart -f mp4 \"$out.whole\"\n"
       "head -c $(($(stat -c %s \"$out.whole\") / 2)) \"$out.whole\" > \"$out\"; rm \"$out.whole\"",
       kJoinFailed},
      {"an MP4 whose sound is 0.02 s", join,
       "$ff -i \"$in1\" -t 0.02 -i \"$in2\" -map 0:v -map 1:a -c copy -movflags +faststart -f mp4 \"$out\"", kJoinFailed},
      {"a WAV when MP3 was asked", mp3, "$ff -i \"$in1\" -vn -f wav \"$out\"", kConvertFailed},
      {"random bytes when MP3 was asked", mp3, "head -c 60000 /dev/urandom > \"$out\"", kConvertFailed},
      // The engine renames ffmpeg's file when it is done: "[Errno 2] …: '<path>' -> '<path>'".
      {"nothing written", join, ":",
       "ffmpeg did not write the file it was to make (No such file or directory). Reinstall the ffmpeg package and try "
       "again."},
      {"written beside the name given", mp3, "$ff -i \"$in1\" -vn -f mp3 \"$out.mp3\"",
       "ffmpeg did not write the file it was to make (No such file or directory). Reinstall the ffmpeg package and try "
       "again."},
  };
  for (const auto& c : cases) {
    std::ofstream(recipe) << c.recipe << "\n";
    const auto id = add_media(c.media.contains("format") ? "/dash.html" : "/one.html", c.media);
    ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == id; }, 60s))
        << c.name << " " << record(id).dump();
    const auto d = record(id);
    EXPECT_EQ(d["status"], "failed") << c.name;  // final: not queued for a retry
    EXPECT_EQ(d["error"], c.sentence) << c.name;
    EXPECT_FALSE(fs::exists(root / "data" / "Velloran" / "temp" / id)) << c.name;
  }
  EXPECT_EQ(downloaded_files(), std::vector<fs::path>{});
}

// A page that probed as a video whose playlist then answers 404 (a signed link that expired), or
// whose playlist is refused: the engine warns about the playlist and ends "Unsupported URL". The
// sentence says the video was not found or refused, not that the site is unsupported; the
// download leaves nothing in the temporary folder.
TEST_F(MediaHost, AStreamThatWentAwayIsNotAnUnsupportedSite) {
  const auto site = Fixtures::site();
  fs::create_directories(site / "expiring");
  for (const auto& e : fs::directory_iterator(site / "hls")) fs::copy_file(e.path(), site / "expiring" / e.path().filename());
  for (const auto& [page, playlist] : {std::pair{"expiring.html", "expiring/master.m3u8"},
                                       std::pair{"refused.html", "forbidden/master.m3u8"}})
    std::ofstream(site / page) << "<!doctype html><html><head><title>Stream</title></head><body><video><source src=\""
                               << playlist << "\" type=\"application/x-mpegURL\"></video></body></html>\n";
  EXPECT_EQ(probe("/expiring.html")["type"], "media");
  fs::remove(site / "expiring" / "master.m3u8");
  EventReader events(host);
  const struct {
    std::string path, sentence;
  } cases[] = {
      {"/expiring.html", "This video was not found. It may have been deleted or the link is wrong."},
      {"/refused.html", "The site refused the request. Open the video in your browser and try the Download button there."},
  };
  for (const auto& c : cases) {
    const auto id = add_media(c.path);
    ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == id; }, 60s)) << c.path;
    const auto d = record(id);
    EXPECT_EQ(d["status"], "failed") << c.path;
    EXPECT_EQ(d["error"], c.sentence) << c.path;
    EXPECT_FALSE(fs::exists(root / "data" / "Velloran" / "temp" / id)) << c.path;
  }
}

// Frames of the first video stream, counted by decoding it; -1 when it cannot be read.
int video_frames(const fs::path& file) {
  const auto out = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                       quoted(file) + " 2>/dev/null");
  try {
    return std::stoi(out);
  } catch (...) {
    return -1;
  }
}

// A stream of fifteen one-second segments whose fourth is gone. The engine fetches the others
// around it on its eight connections and aborts; what it keeps to resume then counts fragments
// past the hole, and a run that trusted it "finished" with 200-550 of 375 frames. Neither the
// automatic retry (the segment still gone) nor a resume once it is back may end with a hole: the
// retry fails as the first run did, and the resume fetches every segment.
TEST_F(MediaHost, AStreamWithASegmentGoneIsNeverCompletedWithAHole) {
  const auto holed = Fixtures::site() / "holed";
  fs::create_directories(holed);
  run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=15 -f lavfi -i sine=frequency=440:duration=15 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -shortest -f hls -hls_time 1 "
      "-hls_playlist_type vod " + quoted(holed / "s.m3u8"));
  ASSERT_TRUE(fs::exists(holed / "s14.ts"));
  fs::rename(holed / "s3.ts", holed / "gone.bin");
  ok("set_settings", json{{"settings", {{"autoRetry", 1}, {"connectionsPerDownload", 8}}}});
  EventReader events(host);
  const auto id = add_media("/holed/s.m3u8");
  ASSERT_TRUE(events.wait("download:failed", [&](const json& p) { return p["id"] == id; }, 60s)) << record(id).dump();
  auto d = record(id);
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["retries"], 1);  // the automatic retry ran
  EXPECT_EQ(d["error"], "Part of the video could not be fetched from the site. Try again later.");
  EXPECT_EQ(downloaded_files(), std::vector<fs::path>{});

  fs::rename(holed / "gone.bin", holed / "s3.ts");
  ok("resume", json{{"id", id}});
  ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == id; }, 60s)) << record(id).dump();
  d = record(id);
  EXPECT_EQ(video_frames(file_of(d)), 375) << file_of(d);
  EXPECT_NEAR(media_seconds(file_of(d)), 15.0, 0.3);
}

// The program killed outright, mid-download and mid-merge: its engine and the engine's ffmpeg end
// with it, no folder of theirs stays behind, and the next start finishes the download on its own.
TEST_F(MediaHost, EnginesEndWithAProgramKilledOutright) {
  const auto temp = root / "data" / "Velloran" / "temp";
  const auto engine_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename().string().rfind("engine-", 0) == 0) found.push_back(e.path());
    return found;
  };
  const auto kill_and_restart = [&](const std::string& what) {
    ASSERT_FALSE(engines().empty()) << what;
    ASSERT_EQ(host.end_by(SIGKILL, 10s), -1);
    EXPECT_TRUE(within(3s, [&] { return engines().empty(); })) << what << ": the engine outlived its program";
    EXPECT_EQ(engine_folders(), std::vector<fs::path>{}) << what;
    ASSERT_EQ(host.start(root, token, {"--page", (root / "page").string()}), "");
  };

  // Mid-download.
  std::string id;
  {
    EventReader events(host);
    id = add_media("/slow/one.html");
    ASSERT_TRUE(events.wait("downloads:tick", [&](const json& p) {
      for (const auto& item : p)
        if (item["id"] == id && item["done"].get<std::uint64_t>() > 100'000) return true;
      return false;
    }));
  }
  kill_and_restart("mid-download");
  {
    EventReader events(host);
    if (record(id)["status"] != "completed") {
      ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == id; }));
    }
    EXPECT_NEAR(media_seconds(file_of(record(id))), 6.0, 0.3);
    EXPECT_FALSE(fs::exists(temp / id));
  }

  // Mid-merge: an ffmpeg that takes its time over the joining (it says when it has begun).
  const auto dash = probe("/dash.html");
  const auto* video = format_labelled(dash, "240p");
  ASSERT_NE(video, nullptr) << dash.dump();
  const auto tools = root / "slow-ffmpeg";
  const auto began = root / "merge-began";
  fs::create_directories(tools);
  fs::create_symlink("/usr/bin/yt-dlp", tools / "yt-dlp");
  fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  std::ofstream(tools / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in *-map*) : > '" << began.string()
                                  << "'; i=0; while [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done;; esac\n"
                                     "exec /usr/bin/ffmpeg \"$@\"\n";
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  restart_with_path(tools);
  const auto merged = add_media("/dash.html", {{"format", (*video)["selector"]}});
  EXPECT_TRUE(within(60s, [&] { return fs::exists(began); }))
      << record(merged).dump();
  kill_and_restart("mid-merge");
  EventReader events(host);
  if (record(merged)["status"] != "completed") {
    ASSERT_TRUE(events.wait("download:completed", [&](const json& p) { return p["id"] == merged; }));
  }
  EXPECT_EQ(streams_of(file_of(record(merged))), "video\naudio\n");
  EXPECT_NEAR(media_seconds(file_of(record(merged))), 3.0, 0.3);
  EXPECT_FALSE(fs::exists(temp / merged));
}

}  // namespace
}  // namespace velloran::testing
