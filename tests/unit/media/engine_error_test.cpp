// The error table row by row, its order, and the cleaning of an unknown error line.
#include <gtest/gtest.h>

#include <string>

#include "media/engine_error.h"

namespace velloran::media {
namespace {

const std::string kBot = "The site asked to confirm you are not a bot. Try again later or update the video engine.";
const std::string kPrivate = "This video is private or age-restricted and needs a login.";
const std::string kCountry = "This video is not available in your country.";
const std::string kUnsupported = "This site is not supported for video extraction. Try the direct file link instead.";
const std::string kGone = "This video is unavailable or was removed.";
const std::string kFormat = "That quality is no longer offered. Pick another one.";
const std::string kNet = "Network problem while reading the page. Check your connection.";
const std::string kProxy = "Could not connect through the proxy. Check Settings \u2192 Network \u2192 Proxy.";
const std::string kSignIn =
    "This video needs you to be signed in. Open it in your browser while logged in and use the Download button on the "
    "video.";
const std::string kChanged =
    "This site changed recently, so the video could not be read. Velloran updates its video engine automatically "
    "\u2014 please try again in a few minutes.";
const std::string kNotFound(kNotFoundSentence);
const std::string kLogin(kProxyLoginRefused);
const std::string kRefused(kRefusedSentence);

TEST(EngineError, EveryRowAndTheOrderAmongThem) {
  struct Case {
    std::string text, sentence;
  };
  const Case cases[] = {
      // The streams' own rows, as the engine and ffmpeg write them, before the rows their HTTP
      // errors and "urlopen error" would otherwise meet.
      {"ERROR: [download] Got error: HTTP Error 404: File not found. Giving up after 10 retries\n"
       "ERROR: fragment 4 not found, unable to continue",
       std::string(kMissingPieceSentence)},
      {"ERROR: [download] Got error: HTTP Error 403: Forbidden. Giving up after 10 retries\n"
       "ERROR: fragment 2 not found, unable to continue",
       std::string(kMissingPieceSentence)},
      {"ERROR: [download] Got error: HTTP Error 404: Not Found. Giving up after 10 retries\n"
       "ERROR: write to closed file",
       std::string(kMissingPieceSentence)},
      {"ERROR: [download] Got error: <urlopen error [Errno 104] Connection reset by peer>. Giving up after 10 retries",
       kNet},
      {"[hls @ 0x5559] Failed to open segment 3 of playlist 0\nERROR: ffmpeg exited with code 1",
       std::string(kMissingPieceSentence)},
      {"[dash @ 0x5559] Failed to open fragment of playlist\nERROR: ffmpeg exited with code 1",
       std::string(kMissingPieceSentence)},
      {"[hls @ 0x5559] Unable to open key file http://127.0.0.1/k.bin", std::string(kMissingPieceSentence)},
      {"ERROR: [download] Got error: <urlopen error file:// URLs are explicitly disabled in yt-dlp for security "
       "reasons. Use --enable-file-urls to enable at your own risk.>. Giving up after 10 retries\n"
       "ERROR: fragment 4 not found, unable to continue",
       std::string(kLocalFileSentence)},
      {"[hls @ 0x5597] URL file:///etc/hostname is not in allowed_segment_extensions\n"
       "ERROR: ffmpeg exited with code 1",
       std::string(kLocalFileSentence)},
      {"[file @ 0x55ab] Protocol 'file' not on whitelist 'http,https,tls,rtp,tcp,udp,crypto,httpproxy,data'!\n"
       "[hls @ 0x55ab] Failed to open segment 3 of playlist 0",
       std::string(kLocalFileSentence)},
      {"[hls @ 0x5559] Failed to open segment 3 of playlist 0\nERROR: ffmpeg exited with code -11",
       std::string(kEngineCrashSentence)},
      {"ERROR: ffmpeg exited with code 1", "ffmpeg exited with code 1."},
      {"ERROR: [youtube] x: Sign in to confirm you're not a bot. Login required", kBot},
      {"ERROR: Private video. Sign in if you've been granted access", kPrivate},
      {"ERROR: LOGIN REQUIRED", kPrivate},
      {"ERROR: Sign in to confirm your age", kPrivate},
      {"ERROR: Video unavailable. This is a private video", kPrivate},  // row order, not word order
      {"ERROR: This video is not available in your country", kCountry},
      {"ERROR: geo restriction in place", kCountry},
      {"ERROR: Unsupported URL: http://127.0.0.1/plain.html", kUnsupported},
      {"ERROR: Video unavailable", kGone},
      {"ERROR: the clip has been removed", kGone},
      {"ERROR: [generic] x: Requested format is not available", kFormat},
      {"ERROR: Unable to download webpage: <urlopen error [Errno -2]>", kNet},
      {"ERROR: getaddrinfo failed", kNet},
      {"ERROR: proxy: connection timed out", kNet},  // row 7 before the proxy row
      {"ERROR: Unable to connect to proxy", kProxy},
      // The proxy refused the login: the tunnel's 407, a plain request's, a SOCKS5 proxy that
      // wants a login it was not given.
      {"ERROR: [generic] Unable to download webpage: <urlopen error Tunnel connection failed: 407 Proxy "
       "Authentication Required>",
       kLogin},
      {"ERROR: [generic] x: Unable to download webpage: HTTP Error 407: Proxy Authentication Required", kLogin},
      {"ERROR: [generic] Unable to download webpage: <urlopen error Socks5Error(255, 'all offered authentication "
       "methods were rejected')>",
       kLogin},
      {"ERROR: [Errno 111] Connection refused", kNet},
      {"ERROR: unable to download video data: <urlopen error>", kNet},
      {"ERROR: Connection reset by peer", kNet},
      {"ERROR: Name or service not known", kNet},
      {"ERROR: This video only works when logged-in", kSignIn},
      {"ERROR: Use --cookies-from-browser or --cookies for the authentication", kSignIn},
      {"ERROR: you must log in first", kSignIn},
      {"ERROR: Cannot parse data", kChanged},
      {"ERROR: Unable to extract title; please report this issue", kChanged},
      // Missing and refused videos, although their texts also hold the network rows' pieces.
      {"ERROR: [generic] clip: Unable to download webpage: HTTP Error 404: Not Found", kNotFound},
      {"ERROR: unable to download video data: HTTP Error 404: Not Found", kNotFound},
      {"ERROR: [generic] None: Unable to download webpage: HTTP Error 410: Gone (caused by <HTTPError 410: 'Gone'>)",
       kNotFound},
      {"ERROR: unable to download video data: HTTP Error 410: Gone", kNotFound},
      {"ERROR: [generic] clip: Unable to download webpage: HTTP Error 403: Forbidden", kRefused},
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", kRefused},
      {"ERROR: Forbidden", kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly_engine_error(c.text), c.sentence) << c.text;
}

// A file the engine could not rename is said with the reason, not as the two paths of the work
// folder that cleaning its line would leave. A missing file other than the engine's own partial
// one is the file ffmpeg was to write: it said it was done and was not, final as its other
// failures are.
TEST(EngineError, ARenameThatFailedKeepsItsReason) {
  const struct {
    const char* name;
    std::string text, sentence;
    bool final;
  } cases[] = {
      {"ffmpeg wrote nothing",
       "WARNING: Cannot update utime of file\n"
       "ERROR: [Errno 2] No such file or directory: '/d/temp/1/video.temp.mp4' -> '/d/temp/1/video.mp4'",
       "ffmpeg did not write the file it was to make (No such file or directory). Reinstall the ffmpeg package and "
       "try again.",
       true},
      {"a folder with a quote in its name",
       "ERROR: [Errno 2] No such file or directory: \"/d/it's/1/video.temp.m4a\" -> \"/d/it's/1/video.m4a\"",
       "ffmpeg did not write the file it was to make (No such file or directory). Reinstall the ffmpeg package and "
       "try again.",
       true},
      {"a conversion written elsewhere",
       "ERROR: [Errno 2] No such file or directory: '/d/temp/1/video.mp3' -> '/d/temp/1/video.mp3'",
       "ffmpeg did not write the file it was to make (No such file or directory). Reinstall the ffmpeg package and "
       "try again.",
       true},
      {"another rename", "ERROR: [Errno 13] Permission denied: '/d/temp/1/video.mp4.part' -> '/d/temp/1/video.mp4'",
       "The video engine could not rename its file: Permission denied.", false},
      {"the engine's own part gone", "ERROR: [Errno 2] No such file or directory: '/d/1/video.mp4.part' -> '/d/1/video.mp4'",
       "The video engine could not rename its file: No such file or directory.", false},
  };
  for (const auto& c : cases) {
    const auto failure = engine_failure(c.text);
    EXPECT_EQ(failure.sentence, c.sentence) << c.name;
    EXPECT_EQ(is_final_engine_error(failure.error), c.final) << c.name;
  }
}

// A proxy that will not open the tunnel: its own sentence, naming it, and retried (the site was
// never asked, whatever status the proxy gave).
TEST(EngineError, TunnelRefusedByTheProxy) {
  const std::string text =
      "ERROR: [generic] Unable to download webpage: <urlopen error Tunnel connection failed: 403 Forbidden> "
      "(caused by URLError(OSError('Tunnel connection failed: 403 Forbidden')))";
  const auto sentence = friendly_engine_error(text, "127.0.0.1:3128");
  EXPECT_EQ(sentence, "The proxy 127.0.0.1:3128 refused to connect to the site. Check Settings \u2192 Network \u2192 Proxy.");
  EXPECT_FALSE(is_final_engine_error(engine_failure(text, "127.0.0.1:3128").error));
  EXPECT_EQ(friendly_engine_error(text), kProxy);
}

TEST(EngineError, MissingAndRefusedAreFinal) {
  EXPECT_TRUE(is_final_engine_error(engine_failure("ERROR: HTTP Error 404: Not Found").error));
  EXPECT_TRUE(is_final_engine_error(engine_failure("ERROR: HTTP Error 410: Gone").error));
  EXPECT_TRUE(is_final_engine_error(engine_failure("ERROR: HTTP Error 403: Forbidden").error));
  EXPECT_FALSE(is_final_engine_error(engine_failure("ERROR: Connection reset by peer").error));
  // A page that asks for a local file or crashes the engine does so on every try; a piece the
  // server did not give may come later.
  EXPECT_TRUE(is_final_engine_error(EngineError::local_file));
  EXPECT_TRUE(is_final_engine_error(EngineError::engine_crash));
  EXPECT_FALSE(is_final_engine_error(EngineError::missing_piece));
  EXPECT_TRUE(is_final_engine_error(engine_failure("ERROR: HTTP Error 407: Proxy Authentication Required").error));
}

// The engine's earlier lines say why a page came to hold no video: its stream's playlist or
// manifest answered 404 or 403 (a signed link that expired) before the "Unsupported URL". And
// ffmpeg failing the engine's post-processing is said in the program's words, never as the
// engine's advice about an option of its own.
TEST(EngineError, WhatTheEarlierLinesAndPostProcessingSay) {
  const struct {
    std::string text, sentence;
    EngineError error;
  } cases[] = {
      {"WARNING: [generic] Falling back on generic information extractor\n"
       "WARNING: [html5] Failed to download m3u8 information: HTTP Error 404: File not found\n"
       "ERROR: Unsupported URL: http://127.0.0.1/hls.html",
       kNotFound, EngineError::not_found},
      {"WARNING: [html5] Failed to download MPD manifest: HTTP Error 403: Forbidden\n"
       "ERROR: Unsupported URL: http://127.0.0.1/dash.html",
       kRefused, EngineError::refused},
      {"WARNING: [html5] Failed to download m3u8 information: HTTP Error 410: Gone\n"
       "ERROR: UNSUPPORTED URL: http://127.0.0.1/hls.html",
       kNotFound, EngineError::not_found},
      // A stream that failed for another reason, or a 404 of something else, leaves the row alone.
      {"WARNING: [html5] Failed to download m3u8 information: <urlopen error timed out>\n"
       "ERROR: Unsupported URL: http://127.0.0.1/hls.html",
       kUnsupported, EngineError::other},
      {"WARNING: [generic] thumbnail: HTTP Error 404: Not Found\nERROR: Unsupported URL: http://127.0.0.1/x.html",
       kUnsupported, EngineError::other},
      {"ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the path using "
       "--ffmpeg-location",
       std::string(kFfmpegFailedSentence), EngineError::ffmpeg_failed},
      {"ERROR: Postprocessing: Conversion failed!", std::string(kFfmpegFailedSentence), EngineError::ffmpeg_failed},
      // The engine's warning about a missing ffmpeg on a run that failed for its own reason.
      {"WARNING: ffmpeg not found. The downloaded format may not be the best available.\n"
       "ERROR: [generic] clip: Unable to download webpage: HTTP Error 404: Not Found",
       kNotFound, EngineError::not_found},
  };
  for (const auto& c : cases) {
    const auto failure = engine_failure(c.text);
    EXPECT_EQ(failure.sentence, c.sentence) << c.text;
    EXPECT_EQ(failure.error, c.error) << c.text;
  }
  EXPECT_TRUE(is_final_engine_error(EngineError::ffmpeg_failed));
}

TEST(EngineError, UnknownLinesAreCleaned) {
  struct Case {
    std::string text, sentence;
  };
  const Case cases[] = {
      {"WARNING: x\nERROR: [site] ab-c_9: The clip broke\nmore", "The clip broke."},
      {"ERROR: [site] a/b: The clip broke", "a/b: The clip broke."},  // "/" keeps the part
      {"ERROR: The clip broke...;", "The clip broke."},
      {"ERROR: The clip broke; please report it to us", "The clip broke."},
      {"ERROR: The clip broke. Confirm you are on the latest version", "The clip broke."},
      {"ERROR: The clip broke. Use --verbose", "The clip broke."},
      {"ERROR:", "The video could not be read."},
      {"", "Video engine failed."},
      {"first\nlast line\n", "last line."},
      {"first\r\nlast\r\n", "last."},
      {"ERROR: " + std::string(250, 'a'), std::string(200, 'a') + "."},
      {"ERROR: " + std::string(199, 'a') + "\u00e9\u00e9", std::string(199, 'a') + "\u00e9."},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly_engine_error(c.text), c.sentence) << c.text;
}

}  // namespace
}  // namespace velloran::media
