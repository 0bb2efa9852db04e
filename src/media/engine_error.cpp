#include "media/engine_error.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

#include "http/proxy.h"
#include "strings/text_cut.h"
#include "strings/ascii_case.h"
#include "strings/ascii_space.h"

namespace velloran::media {
namespace {

constexpr std::string_view kNetwork = "Network problem while reading the page. Check your connection.";
constexpr std::string_view kProxy = "Could not connect through the proxy. Check Settings \u2192 Network \u2192 Proxy.";
constexpr std::string_view kSignIn =
    "This video needs you to be signed in. Open it in your browser while logged in and use the Download button on "
    "the video.";

struct Row {
  // The row holds when any group holds; a group holds when all of its pieces occur.
  std::vector<std::vector<std::string_view>> any_of;
  std::string_view sentence;
  EngineError error = EngineError::other;
};

// What ffmpeg logs for a piece of a stream it could not open (HLS segments, their keys and
// initialisation sections, DASH fragments); the lower-case copy is searched.
constexpr std::array<std::string_view, 4> kMissingPieceLines{
    "failed to open segment", "failed to open fragment", "failed to open an initialization section",
    "unable to open key file"};

// The rows about the streams themselves come first: a segment that could not be fetched also
// carries its HTTP error ("HTTP Error 404" for the segment, not for the video), and a local
// file or a crash may come with a missing piece after it.
// Missing and refused videos are tested before the network rows: their diagnostics ("HTTP Error
// 404" inside "Unable to download webpage") would otherwise be read as a network problem.
const std::vector<Row>& table() {
  static const std::vector<Row> rows{
      // The engine's refusal of a "file://" address, and ffmpeg's (for a stream handed to it).
      {{{"file:// urls are explicitly disabled"}, {"url file:", "not in allowed"}, {"protocol 'file' not on whitelist"}},
       kLocalFileSentence, EngineError::local_file},
      // The engine reports ffmpeg's end by a signal as a negative exit code.
      {{{"ffmpeg exited with code -"}}, kEngineCrashSentence, EngineError::engine_crash},
      // A fragment the server refused until the engine gave up; its "fragment N not found" may
      // not follow (the engine can stumble over its own closed file first: "write to closed
      // file"). A single file's refusal comes at once, without retries ("unable to download
      // video data: HTTP Error 404"); a connection lost keeps the network's sentence.
      {{{"fragment", "not found, unable to continue"},
        {"[download] got error: http error", "giving up after"},
        {kMissingPieceLines[0]},
        {kMissingPieceLines[1]},
        {kMissingPieceLines[2]},
        {kMissingPieceLines[3]}},
       kMissingPieceSentence, EngineError::missing_piece},
      // The engine's post-processing is ffmpeg's work: "ffprobe and ffmpeg not found" for one
      // that does not start, or ffmpeg's own failure. Its advice names an option the user never
      // sees. (Only the error itself: the engine warns "ffmpeg not found" on runs that need none.)
      {{{"error: postprocessing:"}},
       kFfmpegFailedSentence, EngineError::ffmpeg_failed},
      {{{"sign in to confirm", "bot"}},
       "The site asked to confirm you are not a bot. Try again later or update the video engine."},
      {{{"private video"}, {"login required"}, {"sign in to confirm your age"}},
       "This video is private or age-restricted and needs a login."},
      {{{"not available in your country"}, {"geo", "restrict"}}, "This video is not available in your country."},
      {{{"unsupported url"}}, "This site is not supported for video extraction. Try the direct file link instead."},
      {{{"video unavailable"}, {"has been removed"}}, "This video is unavailable or was removed."},
      {{{"requested format is not available"}}, kFormatGoneSentence, EngineError::format_gone},
      // 410 Gone says for good what 404 says.
      {{{"http error 404"}, {"http error 410"}, {": not found"}}, kNotFoundSentence, EngineError::not_found},
      {{{"http error 403"}, {"forbidden"}}, kRefusedSentence, EngineError::refused},
      {{{"unable to download webpage"}, {"getaddrinfo"}, {"timed out"}}, kNetwork},
      {{{"proxy"}}, kProxy},
      {{{"connection refused"},
        {"urlopen error"},
        {"unable to download"},
        {"connection reset"},
        {"name or service not known"}},
       kNetwork},
      {{{"only works when logged-in"}, {"--cookies"}}, kSignIn},
      {{{"logged in"}, {"log in"}, {"login"}}, kSignIn},
      {{{"cannot parse data"}, {"report this issue"}, {"unable to extract"}},
       "This site changed recently, so the video could not be read. Velloran updates its video engine "
       "automatically \u2014 please try again in a few minutes."},
  };
  return rows;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}


// A page whose stream was found but whose playlist or manifest then answered 404 or 403 (a
// signed link that expired, a stream taken down) ends in the engine's "Unsupported URL": the
// page alone holds no video. The engine's warning before that says what happened.
std::optional<EngineFailure> stream_refused(std::string_view lower) {
  for (const auto line : split_lines(lower)) {
    if (line.find("failed to download") == std::string_view::npos ||
        (line.find("m3u8") == std::string_view::npos && line.find("manifest") == std::string_view::npos))
      continue;
    if (line.find("http error 404") != std::string_view::npos || line.find("http error 410") != std::string_view::npos)
      return EngineFailure{EngineError::not_found, std::string(kNotFoundSentence)};
    if (line.find("http error 403") != std::string_view::npos)
      return EngineFailure{EngineError::refused, std::string(kRefusedSentence)};
  }
  return std::nullopt;
}

// The engine's line for a file it could not rename, as Python words it: "[Errno 2] No such file
// or directory: '<from>' -> '<to>'" (a path with a quote in it is quoted with '"'). The names
// are the work folder's; the reason is what the user can act on. None for any other text.
std::optional<EngineFailure> rename_failed(std::string_view text) {
  for (const auto line : split_lines(text)) {
    const auto errno_at = line.find("[Errno ");
    const auto arrow = line.find(" -> ");
    if (errno_at == std::string_view::npos || arrow == std::string_view::npos || arrow < errno_at) continue;
    const auto close = line.find("] ", errno_at);
    if (close == std::string_view::npos || close > arrow) continue;
    auto rest = line.substr(close + 2, arrow - close - 2);
    auto quote = rest.find(": '");
    if (const auto dq = rest.find(": \""); quote == std::string_view::npos || (dq != std::string_view::npos && dq < quote))
      quote = dq;
    if (quote == std::string_view::npos) continue;
    const auto reason = std::string(rest.substr(0, quote));
    // A file that is not there to be renamed, other than the engine's own partial download: the
    // file ffmpeg was told to write (its post-processing renames it when ffmpeg is done). ffmpeg
    // said it had written it and had not, or wrote it under another name.
    const auto from = rest.substr(quote + 2);
    if (line.substr(errno_at).starts_with("[Errno 2] ") && !from.ends_with(".part'") && !from.ends_with(".part\""))
      return EngineFailure{EngineError::ffmpeg_failed, "ffmpeg did not write the file it was to make (" + reason +
                                                           "). Reinstall the ffmpeg package and try again."};
    return EngineFailure{EngineError::other, "The video engine could not rename its file: " + reason + "."};
  }
  return std::nullopt;
}

}  // namespace

bool reports_missing_piece(std::string_view line) {
  const auto lower = ascii_lower(line);
  return std::any_of(kMissingPieceLines.begin(), kMissingPieceLines.end(),
                     [&](std::string_view piece) { return lower.find(piece) != std::string::npos; });
}

std::string_view first_error_line(std::string_view text) {
  for (const auto line : split_lines(text))
    if (line.find("ERROR") != std::string_view::npos) return line;
  return {};
}

EngineFailure engine_failure(std::string_view text, std::string_view proxy) {
  const auto lower = ascii_lower(text);
  // The proxy refused the login: its 407 to the tunnel or to a plain request, or a SOCKS5 proxy
  // that accepts none of the ways offered (it wants a login). Another try sends the same one.
  if (lower.find("tunnel connection failed: 407") != std::string::npos ||
      lower.find("http error 407") != std::string::npos ||
      lower.find("all offered authentication methods were rejected") != std::string::npos)
    return {EngineError::proxy_login, std::string(kProxyLoginRefused)};
  // The proxy answered the tunnel request with a refusal ("Tunnel connection failed: 403
  // Forbidden"): the site was never asked, so this is the proxy's problem, not the site's, and
  // it may pass.
  if (lower.find("tunnel connection failed") != std::string::npos) {
    if (proxy.empty()) return {EngineError::other, std::string(kProxy)};
    return {EngineError::other, "The proxy " + std::string(proxy) +
                                    " refused to connect to the site. Check Settings \u2192 Network \u2192 Proxy."};
  }
  if (lower.find("unsupported url") != std::string::npos)
    if (auto refused = stream_refused(lower)) return std::move(*refused);
  if (auto renamed = rename_failed(text)) return std::move(*renamed);
  for (const auto& row : table()) {
    for (const auto& group : row.any_of) {
      if (std::all_of(group.begin(), group.end(),
                      [&](std::string_view piece) { return lower.find(piece) != std::string::npos; }))
        return {row.error, std::string(row.sentence)};
    }
  }

  const auto lines = split_lines(text);
  std::string s;
  if (const auto error = first_error_line(text); !error.empty()) {
    s = std::string(error);
  } else if (!lines.empty()) {
    s = std::string(lines.back());
  } else {
    s = "Video engine failed";
  }
  for (std::size_t at; (at = s.find("ERROR:")) != std::string::npos;) s.erase(at, 6);
  if (s.find(']') != std::string::npos) {
    std::size_t i = 0;
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    if (i < s.size() && s[i] == '[') s = s.substr(s.find(']') + 1);
  }
  if (const auto colon = s.find(": "); colon != std::string::npos) {
    const bool id_like = std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
             c == '_';
    });
    if (id_like) s = s.substr(colon + 2);
  }
  for (const std::string_view advice : {"; please report", " please report", "Use --", "Confirm you are on the latest"})
    if (const auto at = s.find(advice); at != std::string::npos) s.resize(at);
  s = std::string(trim_ascii_space(s));
  while (!s.empty() && (s.back() == ';' || s.back() == ',' || s.back() == '.')) s.pop_back();
  s = std::string(trim_ascii_space(s));
  if (s.empty()) return {EngineError::other, "The video could not be read."};
  return {EngineError::other, std::string(first_chars(s, 200)) + "."};
}

std::string friendly_engine_error(std::string_view text, std::string_view proxy) {
  return engine_failure(text, proxy).sentence;
}

}  // namespace velloran::media
