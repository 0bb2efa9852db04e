#include "media/command_line.h"

#include <algorithm>

#include "media/output_reader.h"
#include "url/form_urlencoded.h"
#include "url/url.h"

namespace velloran::media {

std::vector<std::string> download_arguments(const EngineJob& job, const std::optional<std::filesystem::path>& ffmpeg) {
  // The user's and the working folder's configuration files are never read: they can run any
  // command ("--exec"). It must be the first option.
  std::vector<std::string> a{"--ignore-config", "--encoding", "utf-8", "--no-update", "--newline", "--no-colors",
                             "--no-playlist"};
  a.emplace_back(job.keep_server_date ? "--mtime" : "--no-mtime");
  a.insert(a.end(), {"--progress", "--continue"});
  a.insert(a.end(), {"--progress-template", std::string(kProgressTemplate)});
  a.insert(a.end(), {"--print", std::string(kPostProcessTemplate)});
  a.insert(a.end(), {"--print", std::string(kFinalPathTemplate)});
  a.insert(a.end(), {"--socket-timeout", "20", "--retries", "10", "--fragment-retries", "10"});
  a.insert(a.end(), {"-N", std::to_string(std::clamp<std::uint32_t>(job.connections, 1, 16))});
  // The engine writes into the download's own work folder under a name of ours; the caller moves
  // the finished file to its place. No title ever reaches the output template, which the engine
  // expands ("$HOME", "~", "%(id)s"), and no other download's file can be taken for this one's.
  a.insert(a.end(), {"-P", job.temp_dir.string()});
  a.emplace_back("-o" + std::string(kEngineStem) + ".%(ext)s");
  if (ffmpeg) a.insert(a.end(), {"--ffmpeg-location", ffmpeg->string()});
  // The proxy travels in the environment (see engine_command), never here.
  if (job.rate_limit > 0) a.insert(a.end(), {"--limit-rate", std::to_string(job.rate_limit)});
  for (const auto& [name, value] : job.headers) a.insert(a.end(), {"--add-header", name + ":" + value});
  if (job.audio_format) {
    a.insert(a.end(), {"-f", "bestaudio/best", "-x", "--audio-format", *job.audio_format});
    if (job.audio_kbps) a.insert(a.end(), {"--audio-quality", std::to_string(*job.audio_kbps) + "K"});
  } else if (!job.format && !ffmpeg) {
    // Without ffmpeg the best single file; "bv*+ba" would leave the two streams unjoined.
    a.insert(a.end(), {"-f", "b"});
  } else {
    a.insert(a.end(), {"-f", job.format.value_or("bv*+ba/b"), "--merge-output-format", "mp4"});
  }
  if (job.cookies) a.insert(a.end(), {"--cookies", job.cookies->string()});
  a.insert(a.end(), {"--", job.url});
  return a;
}

std::optional<std::string_view> missing_ffmpeg_sentence(const EngineJob& job) {
  if (job.audio_format) return kFfmpegConvertSentence;
  if (!job.format) return std::nullopt;
  // A "+" outside a filter's brackets joins streams ("137+140", "bv*[height<=720]+ba").
  int depth = 0;
  for (char c : *job.format) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c == '+' && depth == 0) return kFfmpegMergeSentence;
  }
  return std::nullopt;
}

bool wants_playlist(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url) return false;
  bool list = false;
  bool v = false;
  if (url->query())
    for (const auto& [name, value] : url::parse_form_urlencoded(*url->query())) {
      list = list || name == "list";
      v = v || name == "v";
    }
  if (list && !v) return true;
  const auto path = url->pathname();
  return path.find("/playlist") != std::string::npos || path.find("/sets/") != std::string::npos;
}

std::vector<std::string> probe_arguments(const ProbeRequest& request) {
  std::vector<std::string> a{"--ignore-config"};
  if (request.cookies) a.insert(a.end(), {"--cookies", request.cookies->string()});
  a.insert(a.end(), {"--encoding", "utf-8", "--no-update", "-J", "--no-warnings", "--no-colors", "--socket-timeout", "20"});
  if (wants_playlist(request.url)) {
    a.insert(a.end(), {"--yes-playlist", "--flat-playlist"});
  } else {
    a.emplace_back("--no-playlist");
  }
  for (const auto& [name, value] : request.headers) a.insert(a.end(), {"--add-header", name + ":" + value});
  a.insert(a.end(), {"--", request.url});
  return a;
}

}  // namespace velloran::media
