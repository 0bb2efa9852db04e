#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "media/command_line.h"
#include "media/engine_error.h"
#include "media/engine_start.h"
#include "media/media.h"
#include "media/made_file.h"
#include "media/output_reader.h"
#include "platform/async_child.h"
#include "media/media_log.h"

namespace velloran::media {
namespace {

using media_log::logger;

bool non_empty_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// True when `path` names something inside `folder` (both made absolute and free of "..", links
// resolved as far as they exist).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto f = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// Removes the engine's files (our stem's) from a download's work folder.
void remove_engine_files(const std::filesystem::path& folder) {
  const std::string prefix = std::string(kEngineStem) + ".";
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  for (const auto& p : found) {
    std::error_code e;
    std::filesystem::remove(p, e);
  }
}

// Removes what the engine keeps to resume a download of fragments: "<file>.ytdl" (the last
// fragment it counts as appended), the "<file>.part" it describes and the fragment files. After a
// run that failed this is no longer true (a fragment that could not be fetched, with the others
// fetched around it, leaves it pointing past the hole), and the next run would take it at its
// word and finish with the hole. A plain "<file>.part" of a single file stays: it resumes at its
// own length.
void remove_fragment_state(const std::filesystem::path& folder) {
  const std::string prefix = std::string(kEngineStem) + ".";
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (name.ends_with(".ytdl")) {
      found.push_back(it->path());
      found.push_back(folder / (name.substr(0, name.size() - 5) + ".part"));
    } else if (name.find(".part-Frag") != std::string::npos) {
      found.push_back(it->path());
    }
  }
  for (const auto& p : found) {
    std::error_code e;
    std::filesystem::remove(p, e);
  }
}

// The engine's other files in the work folder beside `made`: the streams a join or a conversion
// made it of (it keeps them when told -k), without its partial and resume files.
std::vector<std::filesystem::path> fetched_files(const std::filesystem::path& folder,
                                                 const std::filesystem::path& made) {
  const std::string prefix = std::string(kEngineStem) + ".";
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix) || it->path().filename() == made.filename() || name.ends_with(".part") ||
        name.ends_with(".ytdl") || name.find(".part-Frag") != std::string::npos ||
        name.find(".temp.") != std::string::npos)
      continue;
    std::error_code e;
    if (std::filesystem::is_regular_file(it->symlink_status(e))) found.push_back(it->path());
  }
  return found;
}

// ffprobe comes with ffmpeg, in its folder (where the engine looks for it too).
std::optional<std::filesystem::path> ffprobe_beside(const std::filesystem::path& ffmpeg) {
  const auto ffprobe = ffmpeg.parent_path() / "ffprobe";
  struct stat st {};
  if (::stat(ffprobe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(ffprobe.c_str(), X_OK) != 0)
    return std::nullopt;
  return ffprobe;
}

}  // namespace

std::optional<std::filesystem::path> find_final_file(const std::filesystem::path& folder, std::string_view stem) {
  std::error_code ec;
  std::optional<std::filesystem::path> best;
  std::filesystem::file_time_type best_time{};
  const std::string prefix = std::string(stem) + ".";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // (A fragment of a stream, "<file>.part-Frag<n>", is no file of the video either.)
    if (!name.starts_with(prefix) || name.ends_with(".part") || name.ends_with(".ytdl") || name.ends_with(".vlpart") ||
        name.find(".part-Frag") != std::string::npos)
      continue;
    std::error_code e;
    const auto st = it->symlink_status(e);
    if (e || !std::filesystem::is_regular_file(st)) continue;
    const auto size = it->file_size(e);
    if (e || size == 0) continue;
    const auto t = it->last_write_time(e);
    if (e) continue;
    if (!best || t > best_time) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

namespace {

// What a run that has ended comes to: its file, or the sentence of what went wrong.
asio::awaitable<EngineRunResult> conclude_run(const EngineJob& job, const std::filesystem::path& engine,
                                              const std::optional<std::filesystem::path>& ffmpeg,
                                              const EngineOutputReader& reader, const platform::ChildResult& result,
                                              const std::shared_ptr<CancelSignal>& cancel);

}  // namespace

asio::awaitable<EngineRunResult> run_engine_download(EngineJob job, std::filesystem::path engine,
                                                     std::optional<std::filesystem::path> ffmpeg, EngineReport report,
                                                     std::shared_ptr<CancelSignal> cancel) {
  const auto refuse = [](std::string_view sentence) {
    EngineRunResult r;
    r.error = std::string(sentence);
    r.final = true;
    return r;
  };
  // The run adopts one file: a choice of several would leave all but the last printed behind in
  // the work folder, which goes with the run.
  if (!job.audio_format && job.format && selection_shape(*job.format).several_files)
    co_return refuse(kSeveralFilesSentence);
  if (!ffmpeg)
    if (const auto sentence = missing_ffmpeg_sentence(job)) co_return refuse(*sentence);
  // An engine the system cannot start (its interpreter gone, a file that is no program) is said
  // so; the shell in front of it would run a file without a "#!" line as a script of its own.
  if (const auto problem = engine_start_problem(engine)) co_return refuse(std::string(kCouldNotStartEngine) + *problem);
  // The engine works in the download's own folder, which holds nothing but its files (no
  // configuration file can be found there; it also gets --ignore-config). A folder of its own
  // would outlive an engine whose program was killed.
  {
    std::error_code ec;
    std::filesystem::create_directories(job.temp_dir, ec);
    std::filesystem::permissions(job.temp_dir, std::filesystem::perms::owner_all, ec);
  }
  auto command = engine_command(engine, job.network, job.temp_dir);
  command.args = download_arguments(job, ffmpeg);

  EngineOutputReader reader(job.audio_format.has_value(), job.connections > 1);
  platform::AsyncChildOptions options;
  options.cancel = cancel;
  options.on_started = [&](pid_t pid) {
    if (report) report(EngineStarted{pid});
  };
  options.on_line = [&](platform::ChildStream stream, std::string_view line) {
    if (stream == platform::ChildStream::err) {
      reader.on_stderr(line);
      return;
    }
    if (auto event = reader.on_stdout(line); event && report) report(*event);
  };
  const auto result = co_await platform::run_child_async(std::move(command), std::move(options));
  auto r = co_await conclude_run(job, engine, ffmpeg, reader, result, cancel);
  // A run that did not end with its file leaves no resume state the engine would trust.
  if (r.kind == EngineRunResult::Kind::failed) remove_fragment_state(job.temp_dir);
  co_return r;
}

namespace {

asio::awaitable<EngineRunResult> conclude_run(const EngineJob& job, const std::filesystem::path& engine,
                                              const std::optional<std::filesystem::path>& ffmpeg,
                                              const EngineOutputReader& reader, const platform::ChildResult& result,
                                              const std::shared_ptr<CancelSignal>& cancel) {
  EngineRunResult r;
  if (result.cancelled || (cancel && cancel->is_cancelled())) {
    r.kind = EngineRunResult::Kind::cancelled;
    co_return r;
  }
  if (!result.started) {
    r.error = std::string(kCouldNotStartEngine) + result.start_error;
    co_return r;
  }
  // Started, but the shell in front of it could not start the engine in its place.
  if (const auto reason = guard_exec_failure(result, reader.stderr_text(), engine)) {
    r.error = std::string(kCouldNotStartEngine) + *reason;
    r.final = true;
    co_return r;
  }
  if (!result.exit_code) {
    // Not ended by us (that is a cancel): the engine itself died on this page.
    logger()->warn("the video engine was ended by signal {}", result.signal.value_or(0));
    r.error = std::string(kEngineCrashSentence);
    r.final = true;
    co_return r;
  }
  if (*result.exit_code != 0) {
    const auto failure = engine_failure(reader.stderr_text(), job.network.proxy_name());
    r.error = failure.sentence;
    r.final = is_final_engine_error(failure.error);
    if (failure.error == EngineError::ffmpeg_failed) {
      // What was fetched cannot become the file asked for: it does not stay for another try.
      logger()->warn("ffmpeg failed on the engine's files: {}", first_error_line(reader.stderr_text()));
      remove_engine_files(job.temp_dir);
      // The general sentence says which of its jobs it failed; one that says more stays.
      const bool general = failure.sentence == kFfmpegFailedSentence;
      if (general && job.audio_format) {
        r.error = std::string(kFfmpegConvertFailedSentence);
      } else if (general && reader.joins_streams()) {
        r.error = std::string(kFfmpegJoinFailedSentence);
      }
    }
    // Without ffmpeg a choice runs only its single-file alternatives ("b" for the default); a
    // page that offers none of them needs its streams joined.
    const auto joins = [](const SelectionShape::Alternative& a) { return a.joins; };
    const auto shape = selection_shape(job.format.value_or(std::string(kDefaultSelection)));
    if (!ffmpeg && !job.audio_format && failure.error == EngineError::format_gone &&
        std::any_of(shape.alternatives.begin(), shape.alternatives.end(), joins)) {
      r.error = std::string(kFfmpegMergeSentence);
      r.final = true;
    }
    co_return r;
  }

  // ffmpeg, when the engine hands a stream to it, logs a segment it could not open and goes on:
  // the file it leaves has a hole. It is not taken, and it does not stay for the next try, which
  // would find it "already downloaded" and take it.
  if (reader.missing_piece()) {
    logger()->warn("the video engine finished with a piece of the stream missing");
    remove_engine_files(job.temp_dir);
    // A segment ffmpeg refused because it names a local file says so.
    const bool local = engine_failure(reader.stderr_text()).error == EngineError::local_file;
    r.error = std::string(local ? kLocalFileSentence : kMissingPieceSentence);
    r.final = local;
    co_return r;
  }

  // A run that joins streams or converts sound has finished only with the file that makes, in the
  // container asked for. An ffmpeg that is there but cannot run leaves the engine unable to join
  // them: it warns, prints the merged name it never wrote, exits 0 and leaves the streams apart,
  // any of which the search below would take.
  if (reader.joins_streams() || job.audio_format) {
    const std::string wanted = job.audio_format ? "." + *job.audio_format : ".mp4";
    const auto& printed = reader.final_path();
    std::optional<std::string> problem;
    if (!printed || std::filesystem::path(*printed).extension() != wanted || !non_empty_file(*printed)) {
      problem = "no " + wanted + " file was made";
    } else {
      // ffmpeg exiting 0 says nothing of what it wrote: the file's own bytes and streams do. The
      // files it was made of were kept for this (-k); they go with the work folder.
      MadeFile made;
      made.file = *printed;
      made.extension = wanted;
      made.joined_streams = reader.joins_streams() ? reader.joined_streams() : 0;
      made.fetched = fetched_files(job.temp_dir, made.file);
      if (ffmpeg) made.ffprobe = ffprobe_beside(*ffmpeg);
      made.cancel = cancel;
      problem = co_await made_file_problem(std::move(made));
      if (cancel && cancel->is_cancelled()) {
        r.kind = EngineRunResult::Kind::cancelled;
        co_return r;
      }
    }
    if (problem) {
      logger()->warn("the video engine finished without the {} file it was to make: {}", wanted, *problem);
      remove_engine_files(job.temp_dir);
      r.error = std::string(job.audio_format ? kFfmpegConvertFailedSentence : kFfmpegJoinFailedSentence);
      r.final = true;
      co_return r;
    }
  }

  std::optional<std::filesystem::path> chosen;
  if (!reader.final_path()) {
    chosen = find_final_file(job.temp_dir, kEngineStem);
    if (!chosen) {
      r.error = "The video engine finished but reported no file";
      co_return r;
    }
  } else {
    const std::filesystem::path printed(*reader.final_path());
    if (non_empty_file(printed)) {
      chosen = printed;
    } else {
      chosen = find_final_file(job.temp_dir, kEngineStem).value_or(printed);
    }
  }
  // Only a file inside the work folder is adopted: the record must never come to name a file
  // elsewhere (which removing it with its file would then delete).
  if (!lies_inside(*chosen, job.temp_dir)) {
    logger()->warn("the video engine reported a file outside its work folder: {}", chosen->string());
    r.error = "The video engine saved the file outside the download folder";
    co_return r;
  }
  if (!non_empty_file(*chosen)) {
    r.error = "The video engine finished but the file is missing or empty";
    co_return r;
  }
  r.kind = EngineRunResult::Kind::finished;
  r.path = *chosen;
  co_return r;
}

}  // namespace

}  // namespace velloran::media
