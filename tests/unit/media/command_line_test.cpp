// The engine's command lines: order, page text only as option values, the playlist choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/command_line.h"

namespace velloran::media {
namespace {

using Args = std::vector<std::string>;

// The value right after `option`, or "" when the option is absent.
std::string after(const Args& a, const std::string& option) {
  const auto it = std::find(a.begin(), a.end(), option);
  return it == a.end() || it + 1 == a.end() ? "" : *(it + 1);
}

bool has(const Args& a, const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); }

EngineJob job() {
  EngineJob j;
  j.url = "-https://127.0.0.1/watch";
  j.temp_dir = "/t/1";
  j.connections = 4;
  return j;
}

TEST(DownloadArguments, ShapeAndPageText) {
  auto j = job();
  j.network.proxy = "http://user:secret@127.0.0.1:3128";
  j.headers = {{"referer", "http://127.0.0.1/page"}};
  const auto a = download_arguments(j, std::filesystem::path("/usr/bin/ffmpeg"));
  EXPECT_EQ(a.front(), "--ignore-config");
  ASSERT_GE(a.size(), 2U);
  EXPECT_EQ(a[a.size() - 2], "--");
  EXPECT_EQ(a.back(), "-https://127.0.0.1/watch");
  // Only the work folder and our own stem: no title reaches the engine's output template.
  EXPECT_EQ(after(a, "-P"), "/t/1");
  EXPECT_TRUE(has(a, "-ovideo.%(ext)s"));
  EXPECT_EQ(after(a, "-N"), "4");
  EXPECT_EQ(after(a, "--add-header"), "referer:http://127.0.0.1/page");
  EXPECT_EQ(after(a, "--ffmpeg-location"), "/usr/bin/ffmpeg");
  EXPECT_TRUE(has(a, "--no-mtime"));
  EXPECT_EQ(after(a, "-f"), "bv*+ba/b");
  EXPECT_EQ(after(a, "--merge-output-format"), "mp4");
  for (const auto& arg : a) {
    EXPECT_EQ(arg.find("secret"), std::string::npos) << "the proxy's password is never on the command line";
    EXPECT_NE(arg, "--proxy");
  }
  EXPECT_FALSE(has(a, "--limit-rate"));
  EXPECT_FALSE(has(a, "--cookies"));
}

TEST(DownloadArguments, Choices) {
  struct Case {
    const char* name;
    std::optional<std::string> format, audio;
    std::optional<std::uint32_t> kbps;
    std::uint32_t connections;
    std::string f, quality, n;
    bool extract;
  };
  const Case cases[] = {
      {"audio wins over a selector", "137+140", "mp3", 192, 0, "bestaudio/best", "192K", "1", true},
      {"audio without rate", std::nullopt, "mp3", std::nullopt, 32, "bestaudio/best", "", "16", true},
      {"selector", "22", std::nullopt, std::nullopt, 16, "22", "", "16", false},
  };
  for (const auto& c : cases) {
    auto j = job();
    j.format = c.format;
    j.audio_format = c.audio;
    j.audio_kbps = c.kbps;
    j.connections = c.connections;
    j.rate_limit = 512000;
    j.keep_server_date = true;
    j.cookies = "/t/cookies/jar-1.txt";
    const auto a = download_arguments(j, std::nullopt);
    EXPECT_EQ(after(a, "-f"), c.f) << c.name;
    EXPECT_EQ(after(a, "--audio-quality"), c.quality) << c.name;
    EXPECT_EQ(has(a, "-x"), c.extract) << c.name;
    EXPECT_EQ(has(a, "--merge-output-format"), !c.extract) << c.name;
    EXPECT_EQ(after(a, "-N"), c.n) << c.name;
    EXPECT_EQ(after(a, "--limit-rate"), "512000") << c.name;
    EXPECT_EQ(after(a, "--cookies"), "/t/cookies/jar-1.txt") << c.name;
    EXPECT_TRUE(has(a, "--mtime")) << c.name;
    EXPECT_FALSE(has(a, "--ffmpeg-location")) << c.name;
  }
}

TEST(ProbeArguments, PlaylistChoiceAndHeaders) {
  struct Case {
    const char* url;
    bool playlist;
  };
  const Case cases[] = {
      {"https://127.0.0.1/watch?list=PL1", true},
      {"https://127.0.0.1/watch?list=PL1&v=abc", false},
      {"https://127.0.0.1/playlist?v=abc", true},
      {"https://127.0.0.1/u/sets/mine?v=1", true},
      {"https://127.0.0.1/watch?v=abc", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    ProbeRequest r;
    r.url = c.url;
    r.headers = {{"Referer", "x"}};
    const auto a = probe_arguments(r);
    EXPECT_EQ(a.front(), "--ignore-config");
    EXPECT_EQ(has(a, "--flat-playlist") && has(a, "--yes-playlist"), c.playlist) << c.url;
    EXPECT_EQ(has(a, "--no-playlist"), !c.playlist) << c.url;
    EXPECT_EQ(after(a, "--add-header"), "Referer:x");
    EXPECT_EQ(a[a.size() - 2], "--");
    EXPECT_EQ(a.back(), c.url);
    EXPECT_FALSE(has(a, "--proxy"));
  }
}

}  // namespace
}  // namespace velloran::media
