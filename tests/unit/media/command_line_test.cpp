// The engine's command lines: order, page text only as option values, the playlist choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/command_line.h"
#include "media/media.h"
#include "settings/settings.h"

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
  // A fragment that cannot be fetched ends the run instead of leaving a hole in the video.
  EXPECT_TRUE(has(a, "--abort-on-unavailable-fragments"));
  // ffmpeg's warnings (a segment it could not open) reach the run's standard error.
  EXPECT_EQ(after(a, "--downloader-args"), "ffmpeg_i:-loglevel warning");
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
    const auto a = download_arguments(j, std::filesystem::path("/usr/bin/ffmpeg"));
    EXPECT_EQ(after(a, "-f"), c.f) << c.name;
    EXPECT_EQ(after(a, "--audio-quality"), c.quality) << c.name;
    EXPECT_EQ(has(a, "-x"), c.extract) << c.name;
    EXPECT_EQ(has(a, "--merge-output-format"), !c.extract) << c.name;
    EXPECT_EQ(after(a, "-N"), c.n) << c.name;
    EXPECT_EQ(after(a, "--limit-rate"), "512000") << c.name;
    EXPECT_EQ(after(a, "--cookies"), "/t/cookies/jar-1.txt") << c.name;
    EXPECT_TRUE(has(a, "--mtime")) << c.name;
    EXPECT_EQ(after(a, "--ffmpeg-location"), "/usr/bin/ffmpeg") << c.name;
  }
}

// How a selection reads: "/" between alternatives, "+" joining streams, "," and "all" asking
// for several files; inside a filter's brackets (and its quotes) they are only text.
TEST(FormatSelection, AlternativesJoinsAndSeveralFiles) {
  struct Case {
    const char* selection;
    std::optional<std::string> single;  // what runs without ffmpeg
    bool several;
  };
  const Case cases[] = {
      {"bv*+ba/b", "b", false},
      {"bv*[height<=720]+ba/b[height<=720]", "b[height<=720]", false},
      {"137+bestaudio[ext=m4a]/137+bestaudio", std::nullopt, false},
      {"22", "22", false},
      {"b/bv*+ba/worst", "b/worst", false},
      {"b[format_id!=a+b]", "b[format_id!=a+b]", false},
      {"b[format_note*='x]+y/z']", "b[format_note*='x]+y/z']", false},
      {"(bv*+ba/b)[height<=480]", std::nullopt, false},
      {"b/(bv*+ba)", "b", false},
      {"mergeall[vcodec=none]", std::nullopt, false},
      {"137,140", "137,140", true},
      {"(137,140)/b", "(137,140)/b", true},
      {"b[format_id!=a,b]", "b[format_id!=a,b]", false},
      {"all", "all", true},
      {"all[height<=480]/b", "all[height<=480]/b", true},
      {"allformats", "allformats", false},
      {"vid\u00e9o@240%1+bestaudio", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_file_choice(c.selection), c.single) << c.selection;
    EXPECT_EQ(selection_shape(c.selection).several_files, c.several) << c.selection;
  }
}

// Without ffmpeg the run asks only for what makes one file, and a choice with nothing of the
// kind is refused before the engine runs.
TEST(DownloadArguments, WithoutFfmpeg) {
  struct Case {
    std::optional<std::string> format, audio;
    std::string f;               // empty: refused
    std::string_view sentence;   // the refusal
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "b", {}},
      {"bv*[height<=1080]+ba/b[height<=1080]", std::nullopt, "b[height<=1080]", {}},
      {"22", std::nullopt, "22", {}},
      {"137+140", std::nullopt, "", kFfmpegMergeSentence},
      {"137+bestaudio[ext=m4a]/137+bestaudio", std::nullopt, "", kFfmpegMergeSentence},
      {std::nullopt, "mp3", "", kFfmpegConvertSentence},
  };
  for (const auto& c : cases) {
    auto j = job();
    j.format = c.format;
    j.audio_format = c.audio;
    const auto sentence = missing_ffmpeg_sentence(j);
    if (c.f.empty()) {
      EXPECT_EQ(sentence, c.sentence) << c.format.value_or("-");
      continue;
    }
    EXPECT_FALSE(sentence) << c.f;
    const auto a = download_arguments(j, std::nullopt);
    EXPECT_EQ(after(a, "-f"), c.f);
    EXPECT_FALSE(has(a, "--merge-output-format")) << c.f;
    EXPECT_FALSE(has(a, "--ffmpeg-location")) << c.f;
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

namespace velloran::media {
namespace {

// The engine's Python reads the bypass list with IPv6 brackets, the ffmpeg it hands streams to
// without: both get the normalised entries; "*" alone means no proxy.
TEST(EngineNetwork, BypassInTheFormsTheEngineReads) {
  struct Case {
    const char* bypass;
    std::string proxy, no_proxy;
  };
  const Case cases[] = {
      {"*.example.com [::1]", "http://u:p@127.0.0.1:3128", "example.com,::1,[::1]"},
      {"localhost 127.0.0.1", "http://u:p@127.0.0.1:3128", "localhost,127.0.0.1"},
      {"example.com, *", "", ""},
      {"", "http://u:p@127.0.0.1:3128", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.proxyMode = "manual";
    s.proxy = "127.0.0.1:3128";
    s.proxyUser = "u";
    s.proxyPass = "p";
    s.proxyBypass = c.bypass;
    const auto n = EngineNetwork::from_settings(s);
    EXPECT_EQ(n.proxy, c.proxy) << c.bypass;
    EXPECT_EQ(n.no_proxy, c.no_proxy) << c.bypass;
  }
}

}  // namespace
}  // namespace velloran::media
