// The page probe: what it makes of the engine's document (titles, playlists), and its endings.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "media/media.h"
#include "support/temp_folder.h"

namespace velloran::testing {
namespace {

namespace fs = std::filesystem;
using namespace media;
using nlohmann::json;

TEST(MediaInfoTitle, Rules) {
  struct Case {
    const char* name;
    json doc;
    std::string title;
  };
  const Case cases[] = {
      {"own title", {{"title", "A trip"}}, "A trip"},
      {"site name as title, description", {{"title", "Instagram"}, {"extractor_key", "instagram"},
        {"description", "\n  \nA day at the sea, with friends,\nmore"}}, "A day at the sea, with friends"},
      {"video by, uploader", {{"title", "Video by someone"}, {"uploader", "Ann"}}, "Ann video"},
      {"video by, nobody", {{"title", "Video by someone"}}, "Video by someone"},
      {"nothing", json::object(), "video"},
      {"short first line", {{"title", "reel"}, {"description", "ok\nA long enough line"}}, "reel"},
      {"long fulltitle", {{"title", "watch"}, {"fulltitle", std::string(85, 'x') + "."}}, std::string(80, 'x')},
      {"fulltitle cut then trimmed", {{"title", "post"}, {"fulltitle", std::string(78, 'x') + ": trailing"}},
       std::string(78, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(read_media_info(c.doc, "u").title, c.title) << c.name;
}

TEST(MediaInfoPlaylist, EntriesAndLimits) {
  json entries = json::array();
  entries.push_back({{"url", "abc"}, {"title", "none"}});
  entries.push_back({{"webpage_url", "http://127.0.0.1/v2"}, {"title", "Two"}, {"duration", 3.5}});
  entries.push_back({{"title", "no link"}});
  for (int i = 0; i < 2500; ++i) entries.push_back({{"url", "http://127.0.0.1/" + std::to_string(i)}});
  const auto info = read_media_info({{"_type", "playlist"}, {"entries", entries}, {"formats", json::array()}}, "u");
  EXPECT_TRUE(info.isPlaylist);
  ASSERT_EQ(info.entries.size(), 2000U);
  EXPECT_EQ(info.entries[0].url, "https://www.youtube.com/watch?v=abc");
  EXPECT_EQ(info.entries[0].title, "Untitled");
  EXPECT_EQ(info.entries[1].duration, 3.5);
  EXPECT_TRUE(info.formats.empty());
  EXPECT_EQ(info.extractor, "Generic");
  const auto bare = read_media_info({{"_type", "playlist"}}, "u");
  EXPECT_TRUE(bare.isPlaylist && bare.entries.empty() && bare.formats.empty());
}

TEST(ProbeMedia, Endings) {
  velloran::test::TempFolder temp;
  const auto engine = temp.path() / "yt-dlp";
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: a MediaInfo
  };
  const Case cases[] = {
      {"document", R"(echo '{"title":"T","formats":[{"format_id":"a","vcodec":"avc1","acodec":"mp4a","height":360}]}')",
       ""},
      {"empty output", "exit 0", "Unexpected video engine output: "},
      {"engine error", "echo 'ERROR: Unsupported URL: x' >&2; exit 1",
       "This site is not supported for video extraction. Try the direct file link instead."},
      {"too slow", "sleep 10", "Reading the video page took too long"},
  };
  for (const auto& c : cases) {
    write_script(engine, std::string(c.script) + "\n");
    ProbeRequest r;
    r.engine = engine;
    r.url = "http://127.0.0.1:1/page";
    r.temp_dir = temp.path() / "temp";
    MediaTimes times;
    times.probe_limit = std::chrono::milliseconds(1500);
    const auto out = await_in_test(probe_media(r, times));
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<MediaInfo>(out)) << c.name << ": " << std::get<std::string>(out);
      EXPECT_EQ(std::get<MediaInfo>(out).formats.front().label, "360p");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.name;
      EXPECT_EQ(std::get<std::string>(out).rfind(c.error, 0), 0U) << c.name << ": " << std::get<std::string>(out);
    }
  }
}

}  // namespace
}  // namespace velloran::testing
