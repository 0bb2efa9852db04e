// Download runs with the system's yt-dlp and ffmpeg against streams served by nginx on loopback:
// a stream with a piece missing or unfetchable is never taken as a finished video, whether the
// engine fetches its segments itself or hands the playlist to ffmpeg; the add dialog's presets
// find the video of a page that gives no picture height.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "loopback_services.h"
#include "media/engine_error.h"
#include "media/media.h"
#include "support/need_tool.h"
#include "support/scratch_dir.h"
#include "support/temp_folder.h"

namespace velloran::testing {
namespace {

namespace fs = std::filesystem;
using namespace media;

// A program's path on PATH, or none.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  return std::nullopt;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

double media_seconds(const fs::path& file) {
  std::string out;
  if (FILE* p = ::popen(("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'").c_str(),
                        "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

// The playlist of the six one-second segments v0.ts ... v5.ts, with segment 3 given as `third`. `to_ffmpeg` adds a key line of a method the
// engine does not know, for which it hands the whole playlist to ffmpeg.
std::string playlist(const std::string& third, bool to_ffmpeg) {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                  "#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (to_ffmpeg) s += "#EXT-X-KEY:METHOD=VL-PLAIN\n";
  for (int i = 0; i < 6; ++i) s += "#EXTINF:1.000000,\n" + (i == 3 ? third : "v" + std::to_string(i) + ".ts") + "\n";
  return s + "#EXT-X-ENDLIST\n";
}

class EnginePages : public ::testing::Test {
 protected:
  static inline fs::path site;
  static inline std::unique_ptr<Nginx> nginx;
  static inline std::optional<fs::path> engine, ffmpeg;

  static void SetUpTestSuite() {
    engine = on_path("yt-dlp");
    ffmpeg = on_path("ffmpeg");
    if (!engine || !ffmpeg || !on_path("ffprobe") || !Nginx::available()) return;
    site = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("engine-pages-" + std::to_string(::getpid()));
    fs::remove_all(site);
    fs::create_directories(site / "whole");
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=6 -f lavfi -i "
        "sine=frequency=440:duration=6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -shortest "
        "-f hls -hls_time 1 -hls_playlist_type vod '" + (site / "whole" / "v.m3u8").string() + "'");
    // A plain video file without any size in the page: the engine knows no height for it.
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
        "sine=frequency=440:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "
        "-movflags +faststart '" + (site / "clip.mp4").string() + "'");
    std::ofstream(site / "plain.html") << "<!doctype html><html><head><title>Plain</title></head><body>"
                                          "<video src=\"clip.mp4\"></video></body></html>\n";
    nginx = std::make_unique<Nginx>(
        site, nullptr,
        "    types { text/html html; video/mp4 mp4; application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n");
    const auto seg3 = nginx->url("/whole/v3.ts");
    // The "hole" folders lack v3.ts, so the server answers 404 for it.
    const struct {
      const char* folder;
      std::string third;
      bool to_ffmpeg;
      bool serves_third;
    } pages[] = {
        {"ffmpeg-whole", "v3.ts", true, true},
        {"hole", "v3.ts", false, false},
        {"hole-ffmpeg", "v3.ts", true, false},
        {"concat-ffmpeg", "concat:" + seg3 + "|" + seg3, true, true},
        {"subfile-ffmpeg", "subfile,,start,0,end,0,,:" + seg3, true, true},
        {"local", "file://" + (site / "whole" / "v3.ts").string(), false, true},
        {"local-ffmpeg", "file://" + (site / "whole" / "v3.ts").string(), true, true},
    };
    for (const auto& p : pages) {
      fs::create_directories(site / p.folder);
      for (int i = 0; i < 6; ++i) {
        const auto name = "v" + std::to_string(i) + ".ts";
        if (i != 3 || p.serves_third) fs::copy_file(site / "whole" / name, site / p.folder / name);
      }
      std::ofstream(site / p.folder / "v.m3u8") << playlist(p.third, p.to_ffmpeg);
    }
  }
  static void TearDownTestSuite() {
    nginx.reset();
    std::error_code ec;
    if (!site.empty()) fs::remove_all(site, ec);
  }

  velloran::test::TempFolder temp;
  fs::path work = temp.path() / "temp" / "id1";

  void SetUp() override {
    VL_NEED_TOOL(engine && ffmpeg && on_path("ffprobe") && Nginx::available(),
                 "yt-dlp, ffmpeg, ffprobe or nginx is missing");
    ASSERT_TRUE(nginx && nginx->running());
    ASSERT_TRUE(fs::exists(site / "whole" / "v5.ts"));
  }

  EngineRunResult download(const std::string& path, std::optional<std::string> format = std::nullopt,
                           std::optional<fs::path> with_ffmpeg = std::nullopt) {
    EngineJob j;
    j.url = nginx->url(path);
    j.temp_dir = work;
    j.format = std::move(format);
    j.connections = 1;
    fs::create_directories(work);
    return await_in_test(run_engine_download(std::move(j), *engine, with_ffmpeg ? with_ffmpeg : ffmpeg, {},
                                             std::make_shared<CancelSignal>()));
  }

  // The engine's files left in the work folder (its partial files, never a finished video).
  std::vector<std::string> finished_files_left() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec)) {
      const auto name = e.path().filename().string();
      if (!name.ends_with(".part") && !name.ends_with(".ytdl")) names.push_back(name);
    }
    return names;
  }
};

// A whole stream is taken both ways: what is read from ffmpeg does not fail a good one.
TEST_F(EnginePages, WholeStreamsFinish) {
  for (const char* page : {"/whole/v.m3u8", "/ffmpeg-whole/v.m3u8"}) {
    fs::remove_all(work);
    const auto r = download(page);
    ASSERT_EQ(r.kind, EngineRunResult::Kind::finished) << page << ": " << r.error;
    EXPECT_NEAR(media_seconds(r.path), 6.0, 0.3) << page;
  }
}

// The engine skips a segment that answers 404 unless told to stop; ffmpeg, to which it hands a
// playlist it cannot fetch itself, logs the segment it could not open and exits 0. Segments
// ffmpeg will not open (another protocol inside the address) are missing pieces as well.
TEST_F(EnginePages, MissingPieceIsNeverAFinishedVideo) {
  for (const char* page : {"/hole/v.m3u8", "/hole-ffmpeg/v.m3u8", "/concat-ffmpeg/v.m3u8", "/subfile-ffmpeg/v.m3u8"}) {
    fs::remove_all(work);
    const auto r = download(page);
    EXPECT_EQ(r.kind, EngineRunResult::Kind::failed) << page;
    EXPECT_EQ(r.error, kMissingPieceSentence) << page;
    EXPECT_FALSE(r.final) << page << ": the server may have the piece again later";
    EXPECT_TRUE(finished_files_left().empty()) << page << ": " << ::testing::PrintToString(finished_files_left());
    // A second try in the same work folder fetches again and fails again: nothing of the first
    // is found "already downloaded" and taken.
    const auto again = download(page);
    EXPECT_EQ(again.kind, EngineRunResult::Kind::failed) << page;
    EXPECT_EQ(again.error, kMissingPieceSentence) << page;
  }
}

// A "file://" segment: the engine refuses it, and ffmpeg does for a playlist handed to it.
TEST_F(EnginePages, LocalFileSegmentIsRefusedForGood) {
  for (const char* page : {"/local/v.m3u8", "/local-ffmpeg/v.m3u8"}) {
    fs::remove_all(work);
    const auto r = download(page);
    EXPECT_EQ(r.kind, EngineRunResult::Kind::failed) << page;
    EXPECT_EQ(r.error, kLocalFileSentence) << page;
    EXPECT_TRUE(r.final) << page;
  }
}

// ffmpeg ended by a signal while it fetches the stream (a stand-in that crashes where the real
// one would read the playlist; otherwise the real one): the engine's "ffmpeg exited with code
// -11" becomes our sentence, for good.
TEST_F(EnginePages, FfmpegCrashOnThePage) {
  const auto tools = temp.path() / "tools";
  fs::create_directories(tools);
  fs::create_symlink(*on_path("ffprobe"), tools / "ffprobe");
  write_script(tools / "ffmpeg", "for a in \"$@\"; do case \"$a\" in http://*) kill -SEGV $$;; esac; done\nexec '" +
                                     ffmpeg->string() + "' \"$@\"\n");
  const auto r = download("/ffmpeg-whole/v.m3u8", std::nullopt, tools / "ffmpeg");
  EXPECT_EQ(r.kind, EngineRunResult::Kind::failed);
  EXPECT_EQ(r.error, kEngineCrashSentence);
  EXPECT_TRUE(r.final);
}

// The presets of the add dialog, as the page offers them, on a page whose video has no height:
// each finds the video (a filter that drops unknown heights would find nothing).
TEST_F(EnginePages, PresetsFindAVideoWithoutHeight) {
  const auto source = velloran::testing::read_file(fs::path(VELLORAN_SOURCE_DIR) / "ui" / "src" / "logic" / "add-dialog.ts");
  const std::regex preset(R"re(selector: "([^"]*height[^"]*)")re");
  std::vector<std::string> selectors;
  for (std::sregex_iterator it(source.begin(), source.end(), preset), end; it != end; ++it)
    selectors.push_back((*it)[1]);
  ASSERT_EQ(selectors.size(), 3U) << "the 1080p, 720p and 480p presets";
  for (const auto& selector : selectors) {
    fs::remove_all(work);
    const auto r = download("/plain.html", selector);
    ASSERT_EQ(r.kind, EngineRunResult::Kind::finished) << selector << ": " << r.error;
    EXPECT_NEAR(media_seconds(r.path), 2.0, 0.3) << selector;
  }
}

}  // namespace
}  // namespace velloran::testing
