// The page probe: what it makes of the engine's document (titles, playlists), and its endings.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "http/client.h"
#include "media/engine_error.h"
#include "media/media.h"
#include "support/temp_folder.h"
#include "test_http_server.h"
#include "support/need_tool.h"

namespace velloran::testing {
namespace {

namespace fs = std::filesystem;
using namespace media;
using nlohmann::json;

// Each row pairs a document with the title expected from it. A title that says nothing about the
// video (a site's name, "Video by someone", "reel", "watch") gives way to the description, the
// uploader or `fulltitle` when one of them is usable. Otherwise the title stays as it was, and a
// document with no fields at all yields "video".
TEST(MediaInfoTitle, Rules) {
  struct Case {
    const char* name;
    json doc;
    std::string title;
  };
  // In the second row the blank lines of the description are passed over and the comma that ends
  // its first real line is dropped. In the "short first line" row "ok" is too short to serve, and
  // the longer second line is not taken instead. The last two rows pin the 80-character cut: 85
  // x's and a dot become 80 x's, while 78 x's and ": trailing" are cut to 78 x's plus ": ", whose
  // colon and space are then trimmed, leaving 78.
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

// Covers how a playlist's entries are turned into links and titles, how many are kept, and what a
// playlist document without lists gives.
TEST(MediaInfoPlaylist, EntriesAndLimits) {
  json entries = json::array();
  // The url here is a bare id, not an address, so it is expected back as a watch link. The title
  // "none" counts as no title and reads "Untitled".
  entries.push_back({{"url", "abc"}, {"title", "none"}});
  // This entry has no `url`, so its link has to come from `webpage_url`. It must stay second in
  // the list, because the duration is checked by index below.
  entries.push_back({{"webpage_url", "http://127.0.0.1/v2"}, {"title", "Two"}, {"duration", 3.5}});
  entries.push_back({{"title", "no link"}});
  // With the three entries above this makes 2503, well over the 2000 that are kept.
  for (int i = 0; i < 2500; ++i) entries.push_back({{"url", "http://127.0.0.1/" + std::to_string(i)}});
  const auto info = read_media_info({{"_type", "playlist"}, {"entries", entries}, {"formats", json::array()}}, "u");
  EXPECT_TRUE(info.isPlaylist);
  // Fatal on mismatch, since the checks that follow index into the list.
  ASSERT_EQ(info.entries.size(), 2000U);
  EXPECT_EQ(info.entries[0].url, "https://www.youtube.com/watch?v=abc");
  EXPECT_EQ(info.entries[0].title, "Untitled");
  EXPECT_EQ(info.entries[1].duration, 3.5);
  EXPECT_TRUE(info.formats.empty());
  EXPECT_EQ(info.extractor, "Generic");
  // A playlist with neither `entries` nor `formats` is still a playlist: absent lists read as
  // empty ones and do not throw.
  const auto bare = read_media_info({{"_type", "playlist"}}, "u");
  EXPECT_TRUE(bare.isPlaylist && bare.entries.empty() && bare.formats.empty());
}

// The engine writes a page's odd figures as Python does; they read as absent, and nothing else
// of the document changes (not the same words inside strings).
TEST(EngineDocument, NonFiniteFiguresReadAsNull) {
  // Input and expected text. The third row tests where a string ends: the escaped quote before NaN
  // does not close it, but the quote after the doubled backslash does, so only the NaN of "y" is
  // replaced. In the last row -1e5 begins with a minus as -Infinity does and must stay as it is.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"average_rating": NaN, "duration": Infinity, "tbr": -Infinity})",
       R"({"average_rating": null, "duration": null, "tbr": null})"},
      {R"([NaN,-Infinity,1.5,Infinity])", R"([null,null,1.5,null])"},
      {R"({"title": "NaN or Infinity", "x": "a\"NaN\\", "y": NaN})",
       R"({"title": "NaN or Infinity", "x": "a\"NaN\\", "y": null})"},
      {R"({"n": -1e5, "s": "-Infinity"})", R"({"n": -1e5, "s": "-Infinity"})"},
  };
  // The whole text is compared, so spacing and ordinary numbers have to come through unchanged
  // too.
  for (const auto& [text, expected] : cases) EXPECT_EQ(engine_document_text(text), expected) << text;

  // The same figures taken the whole way, through parsing and into a MediaInfo: each becomes null
  // in the document and then an empty optional, while the title and the height beside them
  // survive.
  const auto d = parse_engine_document(
      R"({"title":"Rated","average_rating":NaN,"duration":NaN,"formats":[{"format_id":"a","vcodec":"avc1",)"
      R"("acodec":"mp4a","height":360,"fps":Infinity,"tbr":NaN}]})");
  const auto info = read_media_info(d, "u");
  EXPECT_EQ(info.title, "Rated");
  EXPECT_FALSE(info.duration);
  ASSERT_FALSE(info.formats.empty());
  EXPECT_EQ(info.formats.front().label, "360p");
  EXPECT_FALSE(info.formats.front().fps);
  // Only the exact words are replaced. "NaNa" is not one of them, and the text remains invalid
  // JSON that the parser rejects with its usual exception.
  EXPECT_THROW((void)parse_engine_document("{\"a\": NaNa}"), nlohmann::json::exception);
}

// A shell script takes the engine's place, so its output, error stream, exit status and delay can
// be chosen for each way a probe may end.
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
    // All cases share one path, and each overwrites the script of the case before it.
    write_script(engine, std::string(c.script) + "\n");
    ProbeRequest r;
    r.engine = engine;
    r.url = "http://127.0.0.1:1/page";
    r.temp_dir = temp.path() / "temp";
    MediaTimes times;
    // Long enough for the scripts that only echo or exit, and far below the 10 s sleep of the last
    // case, which must therefore end by the limit.
    times.probe_limit = std::chrono::milliseconds(1500);
    const auto out = await_in_test(probe_media(r, times));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, which is when the outcome holds
      // the error sentence; the `std::get` would throw otherwise.
      ASSERT_TRUE(std::holds_alternative<MediaInfo>(out)) << c.name << ": " << std::get<std::string>(out);
      EXPECT_EQ(std::get<MediaInfo>(out).formats.front().label, "360p");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.name;
      // `rfind` from position 0 can match only at the start, so this is a prefix test: the
      // sentence may go on with details after the expected words.
      EXPECT_EQ(std::get<std::string>(out).rfind(c.error, 0), 0U) << c.name << ": " << std::get<std::string>(out);
    }
  }
}

// ---- With the real engine ----------------------------------------------------------------------

constexpr const char* kRealEngine = "/usr/bin/yt-dlp";

// Runs one probe to its end with the default time limits and no HTTP client set. The engine's
// working files go under the caller's temporary folder.
ProbeOutcome probe_with_real_engine(const fs::path& temp, std::string url, EngineNetwork network = {}) {
  ProbeRequest r;
  r.engine = kRealEngine;
  r.url = std::move(url);
  r.network = std::move(network);
  r.temp_dir = temp / "temp";
  return await_in_test(probe_media(r));
}

// A static DASH manifest of a long stream cut into 2 s segments: the engine lists every segment
// of every representation in its document, which comes to several MiB on one line.
std::string long_manifest(int hours) {
  std::string reps;
  // Attributes shared by the video and the audio template; the text also closes the element. A
  // duration of 2000 at a timescale of 1000 makes the 2 s segments, and the long file name
  // repeated for each segment is what swells the document.
  const std::string media =
      R"(media="$RepresentationID$/segment-of-a-long-broadcast-kept-whole-in-the-document-$Number$.m4s" )"
      R"(initialization="$RepresentationID$/init.mp4" startNumber="1" timescale="1000" duration="2000"/>)";
  return R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" profiles="urn:mpeg:dash:profile:isoff-live:2011" )"
         R"(minBufferTime="PT2S" mediaPresentationDuration="PT)" +
         std::to_string(hours) + R"(H">
 <Period id="0" start="PT0S">
  <AdaptationSet mimeType="video/mp4" contentType="video">
   <SegmentTemplate )" + media + R"(
   <Representation id="video@720" codecs="avc1.64001f" width="1280" height="720" bandwidth="2000000"/>
   <Representation id="video@480" codecs="avc1.64001e" width="854" height="480" bandwidth="1000000"/>
  </AdaptationSet>
  <AdaptationSet mimeType="audio/mp4" contentType="audio" lang="en">
   <SegmentTemplate )" + media + R"(
   <Representation id="audio#128" codecs="mp4a.40.2" audioSamplingRate="44100" bandwidth="128000"/>
  </AdaptationSet>
 </Period>
</MPD>
)";
}

// The document is read whole: a cut at the old 1 MiB line limit fell inside a string about
// every other time and the page could not be read at all.
TEST(ProbeWithRealEngine, LongDashManifestIsReadWhole) {
  VL_NEED_TOOL(fs::exists(kRealEngine), "yt-dlp is not installed");
  velloran::test::TempFolder temp;
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  // Three hours in 2 s segments are 5400 per representation, so 16200 over the two video and one
  // audio representations.
  file->options.body = long_manifest(3);
  file->options.content_type = "application/dash+xml";
  server.route("/live/long.mpd", serve_file(file));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto out = probe_with_real_engine(temp.path(), server.url("/live/long.mpd"));
    ASSERT_TRUE(std::holds_alternative<MediaInfo>(out)) << std::get<std::string>(out);
    const auto& info = std::get<MediaInfo>(out);
    ASSERT_FALSE(info.formats.empty());
    EXPECT_EQ(info.formats.front().label, "720p");
    // The choice the list offers keeps the page's own ids.
    EXPECT_EQ(info.formats.front().selector, "video@720+bestaudio[ext=m4a]/video@720+bestaudio");
    EXPECT_EQ(info.formats.size(), 6U);  // 720p, 480p, the sound, three MP3 conversions
  }
}

// A page's structured data that rates its video "NaN": the engine writes the figure as NaN, and
// the page is still read as the video it is.
TEST(ProbeWithRealEngine, RatingOfNaNKeepsTheVideo) {
  VL_NEED_TOOL(fs::exists(kRealEngine), "yt-dlp is not installed");
  velloran::test::TempFolder temp;
  TestHttpServer server;
  auto page = std::make_shared<ServedFile>();
  // The rating is a string in the page; it is the engine that turns it into a bare NaN in its
  // document. The clip's address contains the server's port, so the server has to exist before
  // this text is built.
  page->options.body = R"(<!doctype html><html><head><title>Rated</title><script type="application/ld+json">)"
                       R"({"@context":"https://schema.org","@type":"VideoObject","name":"Rated","contentUrl":")" +
                       server.url("/clip.mp4") +
                       R"(","aggregateRating":{"@type":"AggregateRating","ratingValue":"NaN"}})"
                       R"(</script></head><body></body></html>)";
  page->options.content_type = "text/html";
  server.route("/rated.html", serve_file(page));
  auto clip = std::make_shared<ServedFile>();
  clip->options.body = std::string(4000, 'v');
  clip->options.content_type = "video/mp4";
  server.route("/clip.mp4", serve_file(clip));
  const auto out = probe_with_real_engine(temp.path(), server.url("/rated.html"));
  ASSERT_TRUE(std::holds_alternative<MediaInfo>(out)) << std::get<std::string>(out);
  const auto& info = std::get<MediaInfo>(out);
  EXPECT_EQ(info.title, "Rated");
  EXPECT_FALSE(info.formats.empty());
}

// A proxy that refuses to open the tunnel to the site: the site was never asked, so this is a
// connection problem of that proxy (retried), not the site's refusal (final).
TEST(ProbeWithRealEngine, ProxyRefusingTheTunnelIsTheProxysProblem) {
  VL_NEED_TOOL(fs::exists(kRealEngine), "yt-dlp is not installed");
  velloran::test::TempFolder temp;
  TestHttpServer proxy;
  // A CONNECT request names its target as host:port without a path, hence a route with no leading
  // slash. The reply is the same 403 a site could give, which is what makes the two refusals easy
  // to confuse.
  proxy.route("127.0.0.1:9", [](const ServerRequest&, Connection& c) {
    c.send_head(403, {{"Content-Length", "0"}});
    c.close_after();
  });
  EngineNetwork network;
  network.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The https scheme matters: it makes the engine ask the proxy for a tunnel instead of passing it
  // a plain request.
  const auto out = probe_with_real_engine(temp.path(), "https://127.0.0.1:9/watch", network);
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  const auto& sentence = std::get<std::string>(out);
  EXPECT_EQ(sentence, "The proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                          " refused to connect to the site. Check Settings \u2192 Network \u2192 Proxy.");
  EXPECT_NE(sentence, kNotFoundSentence);
  EXPECT_NE(sentence, kRefusedSentence);
  EXPECT_EQ(sentence.find("403"), std::string::npos) << "a status in the sentence would make the failure final";
  bool tunnel = false;
  // Confirms that the sentence came from a refused tunnel and not from some other failure on the
  // way.
  for (const auto& r : proxy.requests()) tunnel = tunnel || r.method == "CONNECT";
  EXPECT_TRUE(tunnel) << "the engine did not go through the proxy";
}

// Sizes of direct formats are asked with HEAD: nothing of the file itself is sent.
TEST(ProbeMedia, SizeRequestsAreHead) {
  velloran::test::TempFolder temp;
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = std::string(5000, 'v');
  server.route("/v.mp4", serve_file(file));
  const auto engine = temp.path() / "yt-dlp";
  // The format gives a plain http address and no size, so the size can only be learned by asking
  // the server.
  write_script(engine, "echo '{\"title\":\"T\",\"formats\":[{\"format_id\":\"a\",\"vcodec\":\"avc1\","
                       "\"acodec\":\"mp4a\",\"height\":360,\"protocol\":\"http\",\"url\":\"" +
                           server.url("/v.mp4") + "\"}]}'\n");
  ProbeRequest r;
  r.engine = engine;
  r.url = "http://127.0.0.1:1/page";
  r.temp_dir = temp.path() / "temp";
  // The size requests go out through this client.
  r.client = build_http_client(shared_transfer_engine(), "", "");
  r.user_agent = "test";
  const auto out = await_in_test(probe_media(r));
  ASSERT_TRUE(std::holds_alternative<MediaInfo>(out)) << std::get<std::string>(out);
  // The 5000 bytes of the served body, taken from the server's answer and so not marked as an
  // estimate.
  EXPECT_EQ(std::get<MediaInfo>(out).formats.front().size, 5000U);
  EXPECT_FALSE(std::get<MediaInfo>(out).formats.front().sizeIsEstimate);
  const auto requests = server.requests();
  // Exactly one request: a GET sent after the HEAD would be counted here as well.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests.front().method, "HEAD");
}

}  // namespace
}  // namespace velloran::testing
