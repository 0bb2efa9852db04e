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
  // A fragment that cannot be fetched after its retries ends the run; by default the engine
  // skips it and exits 0 with a video that has a hole.
  a.emplace_back("--abort-on-unavailable-fragments");
  a.insert(a.end(), {"-N", std::to_string(std::clamp<std::uint32_t>(job.connections, 1, 16))});
  // The engine writes into the download's own work folder under a name of ours; the caller moves
  // the finished file to its place. No title ever reaches the output template, which the engine
  // expands ("$HOME", "~", "%(id)s"), and no other download's file can be taken for this one's.
  a.insert(a.end(), {"-P", job.temp_dir.string()});
  a.emplace_back("-o" + std::string(kEngineStem) + ".%(ext)s");
  if (ffmpeg) {
    a.insert(a.end(), {"--ffmpeg-location", ffmpeg->string()});
    // A playlist the engine cannot fetch itself goes to ffmpeg, which reports a segment it could
    // not open only in its log and exits 0. "--print" makes the engine quiet, which silences
    // ffmpeg too; its warnings are what the run reads for a missing piece.
    a.insert(a.end(), {"--downloader-args", "ffmpeg_i:-loglevel warning"});
    // The streams a join or a conversion is made of stay until the run has checked the file
    // made against them; they go with the work folder.
    a.emplace_back("-k");
  }
  // The proxy travels in the environment (see engine_command), never here.
  if (job.rate_limit > 0) a.insert(a.end(), {"--limit-rate", std::to_string(job.rate_limit)});
  for (const auto& [name, value] : job.headers) a.insert(a.end(), {"--add-header", name + ":" + value});
  const std::string selection(job.format.value_or(std::string(kDefaultSelection)));
  if (job.audio_format) {
    a.insert(a.end(), {"-f", "bestaudio/best", "-x", "--audio-format", *job.audio_format});
    if (job.audio_kbps) a.insert(a.end(), {"--audio-quality", std::to_string(*job.audio_kbps) + "K"});
  } else if (!ffmpeg) {
    // Without ffmpeg only the alternatives that make one file: the engine would fetch the
    // streams of a "+" and leave them unjoined ("bv*+ba/b" becomes "b"). A choice without such
    // an alternative never gets here (missing_ffmpeg_sentence).
    a.insert(a.end(), {"-f", single_file_choice(selection).value_or(selection)});
  } else {
    a.insert(a.end(), {"-f", selection, "--merge-output-format", "mp4"});
  }
  if (job.cookies) a.insert(a.end(), {"--cookies", job.cookies->string()});
  a.insert(a.end(), {"--", job.url});
  return a;
}

SelectionShape selection_shape(std::string_view s) {
  SelectionShape shape;
  SelectionShape::Alternative current;
  std::string word;  // a name outside brackets: "bv*", "b", "all", a format id
  int brackets = 0;
  int groups = 0;
  char quote = 0;
  const auto end_word = [&] {
    if (word == "all") shape.several_files = true;
    if (word == "mergeall") current.joins = true;
    word.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (brackets > 0) {
      // A filter: its operators are text here, also inside a quoted value ("[format_note*='a]b']").
      current.text.push_back(c);
      if (quote != 0) {
        if (c == '\\' && i + 1 < s.size()) {
          current.text.push_back(s[++i]);
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      }
      continue;
    }
    if (c == '/' && groups == 0) {
      end_word();
      shape.alternatives.push_back(std::move(current));
      current = {};
      continue;
    }
    switch (c) {
      case '[': ++brackets; break;
      case '(': ++groups; break;
      case ')': groups = std::max(groups - 1, 0); break;
      case '+': current.joins = true; break;
      case ',': shape.several_files = true; break;
      default: break;
    }
    if (c == '[' || c == '(' || c == ')' || c == '+' || c == ',' || c == '/') {
      end_word();
    } else {
      word.push_back(c);
    }
    current.text.push_back(c);
  }
  end_word();
  shape.alternatives.push_back(std::move(current));
  return shape;
}

std::optional<std::string> single_file_choice(std::string_view selection) {
  std::string out;
  for (const auto& alternative : selection_shape(selection).alternatives) {
    if (alternative.joins || alternative.text.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += alternative.text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string_view> missing_ffmpeg_sentence(const EngineJob& job) {
  if (job.audio_format) return kFfmpegConvertSentence;
  if (!job.format) return std::nullopt;
  if (!single_file_choice(*job.format)) return kFfmpegMergeSentence;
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
