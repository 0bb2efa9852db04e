// The engine's diagnostics turned into one sentence for the user. Known situations get a fixed
// sentence; anything else the engine's own error line, cleaned of its prefixes and advice.
#pragma once

#include <string>
#include <string_view>

#include "http/proxy.h"

namespace velloran::media {

// A missing or refused video: retrying cannot help, so these end the download at once.
inline constexpr std::string_view kNotFoundSentence =
    "This video was not found. It may have been deleted or the link is wrong.";
inline constexpr std::string_view kRefusedSentence =
    "The site refused the request. Open the video in your browser and try the Download button there.";
inline constexpr std::string_view kFormatGoneSentence = "That quality is no longer offered. Pick another one.";
// A page whose video names a file on this computer (a "file://" segment): the engine refuses it,
// and it would ask for it again on every try.
inline constexpr std::string_view kLocalFileSentence =
    "This page asked for a file on this computer (a file:// address), which is never fetched.";
// The engine (or the ffmpeg it started) died of a signal on this page's streams.
inline constexpr std::string_view kEngineCrashSentence =
    "The video engine failed on this page.";
// A piece of the stream (a segment, a fragment, its key) could not be fetched: the video would be
// incomplete, so it is not taken; the server may have it again later.
inline constexpr std::string_view kMissingPieceSentence =
    "Part of the video could not be fetched from the site. Try again later.";

// ffmpeg is there but did not do its part (it does not start, or it fails every job): what the
// engine fetched cannot be made into the file asked for, and another try fails the same way.
inline constexpr std::string_view kFfmpegFailedSentence =
    "ffmpeg could not finish the file. Reinstall the ffmpeg package and try again.";
inline constexpr std::string_view kFfmpegJoinFailedSentence =
    "ffmpeg could not join the video and sound into one file. Reinstall the ffmpeg package and try again.";
inline constexpr std::string_view kFfmpegConvertFailedSentence =
    "ffmpeg could not convert the sound. Reinstall the ffmpeg package and try again.";

// What the engine's diagnostics said, apart from the sentence the user reads: the decisions on a
// failed run are made on this. `other`: any sentence no decision depends on.
enum class EngineError {
  other,
  not_found,
  refused,
  format_gone,
  local_file,
  engine_crash,
  missing_piece,
  proxy_login,
  ffmpeg_failed
};

struct EngineFailure {
  EngineError error = EngineError::other;
  std::string sentence;
};

// A missing or refused video, a page that asks for a local file, an engine that dies on the
// page, a login the proxy refused, an ffmpeg that does not work: each comes back on every try, so these end the download at once.
[[nodiscard]] constexpr bool is_final_engine_error(EngineError error) {
  return error == EngineError::not_found || error == EngineError::refused || error == EngineError::local_file ||
         error == EngineError::engine_crash || error == EngineError::proxy_login ||
         error == EngineError::ffmpeg_failed;
}

// True for an engine or ffmpeg line that reports a piece of the stream it could not open.
// ffmpeg logs these and carries on, ending with exit code 0.
[[nodiscard]] bool reports_missing_piece(std::string_view line);

// `proxy` names the proxy the engine went through ("host:port", empty for none), for the
// sentence of a proxy that refused to open the connection to the site.
[[nodiscard]] EngineFailure engine_failure(std::string_view stderr_text, std::string_view proxy = {});
// The sentence alone.
[[nodiscard]] std::string friendly_engine_error(std::string_view stderr_text, std::string_view proxy = {});

// The first line holding "ERROR", without its line ending; empty when none does.
[[nodiscard]] std::string_view first_error_line(std::string_view text);

}  // namespace velloran::media
