// A download run against stand-in engines: what it is given, what it reads, how it ends.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "fake_engine.h"
#include "media/command_line.h"
#include "media/engine_error.h"
#include "media/engine_start.h"
#include "media/media.h"
#include "media/stale_engines.h"
#include "support/processes.h"
#include "support/scratch_dir.h"
#include "support/temp_folder.h"

namespace velloran::testing {
namespace {

namespace fs = std::filesystem;
using namespace media;

// The script finds the folder to write to after the first "-P" and the stem from "-o".
constexpr const char* kFindArgs = R"(out=""; stem=""; prev=""
for a in "$@"; do
  if [ "$prev" = "-P" ] && [ -z "$out" ]; then out="$a"; fi
  case "$a" in -o*) stem="${a#-o}"; stem="${stem%.%(ext)s}";; esac
  prev="$a"
done
)";

// The boxes of an MP4 file as printf writes them: a file type, then the movie with its tracks.
const std::string kTwoTracks = "\\0\\0\\0\\010ftyp\\0\\0\\0\\030moov\\0\\0\\0\\010trak\\0\\0\\0\\010trak";
// The header of an MP3 frame (MPEG-1 layer III, 128 kbit/s, 44.1 kHz).
const std::string kMp3 = "\\377\\373\\220\\000";

class EngineRun : public ::testing::Test {
 protected:
  velloran::test::TempFolder temp;
  fs::path engine = temp.path() / "bin" / "yt-dlp";
  fs::path out = temp.path() / "temp" / "id1";  // the download's work folder
  std::vector<EngineEvent> events;

  EngineJob job() {
    EngineJob j;
    j.url = "-http://127.0.0.1:1/page";
    j.temp_dir = out;
    j.network.proxy = "http://user:secret@127.0.0.1:3128";
    fs::create_directories(out);
    return j;
  }
  EngineRunResult run(EngineJob j, std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>(),
                      std::optional<fs::path> ffmpeg = std::nullopt) {
    return await_in_test(run_engine_download(
        std::move(j), engine, std::move(ffmpeg), [this](const EngineEvent& e) { events.push_back(e); }, cancel));
  }
  std::optional<EngineProgress> last_progress() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (const auto* p = std::get_if<EngineProgress>(&*it)) return *p;
    return std::nullopt;
  }
};

TEST_F(EngineRun, ReadsPastBadBytesAndAdoptsTheFile) {
  const auto report = temp.path() / "report";
  write_script(engine, std::string(kFindArgs) + R"SH(
{ echo "first=$1"; echo "last=$(eval echo \${$#})"; echo "proxy=$http_proxy"; echo "cwd=$(pwd)";
  stat -c 'mode=%a' .; echo "args=$*"; } > ')SH" + report.string() + R"SH('
printf 'VLP 10 100 NA 5 1 137\n'
printf '\377\376 not text\n'
printf 'VLP 100 100 NA 5 0 137\n'
printf 'VLPOST 137\n'
printf 'data' > "$out/$stem.mp4"
printf 'VLFILE %s\n' "$out/$stem.mp4"
)SH");
  const auto r = run(job());
  ASSERT_EQ(r.kind, EngineRunResult::Kind::finished) << r.error;
  EXPECT_EQ(r.path, out / "video.mp4");
  ASSERT_TRUE(last_progress());
  EXPECT_EQ(last_progress()->done, 100U);  // read past the line that is not UTF-8
  EXPECT_TRUE(std::holds_alternative<EngineStarted>(events.front()));
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<EngineMerging>(e));  // one stream
  const auto facts = velloran::testing::read_file(report);
  EXPECT_NE(facts.find("first=--ignore-config\n"), std::string::npos) << facts;
  EXPECT_NE(facts.find("last=-http://127.0.0.1:1/page\n"), std::string::npos) << facts;
  EXPECT_NE(facts.find("proxy=http://user:secret@127.0.0.1:3128\n"), std::string::npos) << facts;
  EXPECT_EQ(facts.find("args=", 0) != std::string::npos && facts.find("secret", facts.find("args=")) == std::string::npos,
            true) << "the password is not on the command line";
  // It works in the download's own folder, private to this user: no folder of its own to outlive it.
  EXPECT_NE(facts.find("cwd=" + out.string() + "\n"), std::string::npos) << facts;
  EXPECT_NE(facts.find("mode=700\n"), std::string::npos) << facts;
  for (const auto& entry : fs::directory_iterator(temp.path() / "temp"))
    EXPECT_EQ(entry.path().filename().string().rfind("engine-", 0), std::string::npos);
  // The engine was told to write only into the work folder, under our own stem.
  EXPECT_NE(facts.find(" -P " + out.string() + " -ovideo.%(ext)s "), std::string::npos) << facts;
}

TEST_F(EngineRun, Endings) {
  struct Case {
    const char* name;
    std::string body;
    EngineRunResult::Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {"engine error", "echo 'ERROR: [generic] x: Unable to download webpage: HTTP Error 404: Not Found' >&2; exit 1",
       EngineRunResult::Kind::failed, std::string(kNotFoundSentence)},
      {"no file reported or found", "exit 0", EngineRunResult::Kind::failed,
       "The video engine finished but reported no file"},
      {"printed file empty", "touch \"$out/$stem.mp4\"; echo \"VLFILE $out/$stem.mp4\"", EngineRunResult::Kind::failed,
       "The video engine finished but the file is missing or empty"},
      {"file outside the folder", "printf x > \"$out/../elsewhere.mp4\"; echo \"VLFILE $out/../elsewhere.mp4\"",
       EngineRunResult::Kind::failed, "The video engine saved the file outside the download folder"},
      {"found without a print", "printf x > \"$out/$stem.mp4\"; printf x > \"$out/$stem.f137.mp4.part\"",
       EngineRunResult::Kind::finished, ""},
      {"ended by a signal", "printf x > \"$out/$stem.mp4\"; kill -SEGV $$", EngineRunResult::Kind::failed,
       std::string(kEngineCrashSentence)},
  };
  for (const auto& c : cases) {
    fs::remove_all(out);
    write_script(engine, std::string(kFindArgs) + c.body + "\n");
    const auto r = run(job());
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.kind == EngineRunResult::Kind::finished) {
      EXPECT_EQ(r.path, out / "video.mp4") << c.name;
    }
  }
}

// Without ffmpeg the engine fetches both streams of a "+" choice, leaves them unjoined and
// exits 0: a choice runs only its single-file alternatives, and one without any fails before the
// engine starts, for good, naming the package. A choice of several files is never run.
TEST_F(EngineRun, ChoicesThatNeedFfmpegOrSeveralFiles) {
  const auto ran = temp.path() / "ran";
  const auto ffmpeg = temp.path() / "bin" / "ffmpeg";
  write_script(ffmpeg, "exit 0\n");
  write_script(engine, std::string(kFindArgs) + "echo \"$*\" > '" + ran.string() +
                           "'\nprintf x > \"$out/$stem.mp4\"; echo \"VLFILE $out/$stem.mp4\"\n");
  struct Case {
    const char* name;
    std::optional<std::string> format, audio;
    bool with_ffmpeg;
    std::string error;  // empty: the engine runs with `f` and the download finishes
    std::string f;
  };
  const Case cases[] = {
      {"streams to join", "137+140", std::nullopt, false, std::string(kFfmpegMergeSentence), ""},
      {"every alternative joins", "137+bestaudio[ext=m4a]/137+bestaudio", std::nullopt, false,
       std::string(kFfmpegMergeSentence), ""},
      {"sound to convert", std::nullopt, "mp3", false, std::string(kFfmpegConvertSentence), ""},
      {"preset with a single file after the slash", "bv*[height<=720]+ba/b[height<=720]", std::nullopt, false, "",
       "b[height<=720]"},
      {"one stream", "22", std::nullopt, false, "", "22"},
      {"a plus inside a filter only", "b[format_id!=a+b]", std::nullopt, false, "", "b[format_id!=a+b]"},
      {"default choice", std::nullopt, std::nullopt, false, "", "b"},
      {"streams to join with ffmpeg", "137+140", std::nullopt, true, "", "137+140"},
      {"several files", "137,140", std::nullopt, true, std::string(kSeveralFilesSentence), ""},
      {"several files without ffmpeg", "137,140", std::nullopt, false, std::string(kSeveralFilesSentence), ""},
      {"every format", "all", std::nullopt, true, std::string(kSeveralFilesSentence), ""},
  };
  for (const auto& c : cases) {
    fs::remove(ran);
    auto j = job();
    j.format = c.format;
    j.audio_format = c.audio;
    const auto r = run(j, std::make_shared<CancelSignal>(), c.with_ffmpeg ? std::optional(ffmpeg) : std::nullopt);
    if (c.error.empty()) {
      EXPECT_EQ(r.kind, EngineRunResult::Kind::finished) << c.name << ": " << r.error;
      EXPECT_NE(velloran::testing::read_file(ran).find(" -f " + c.f + " "), std::string::npos) << c.name << ": " << velloran::testing::read_file(ran);
    } else {
      EXPECT_EQ(r.kind, EngineRunResult::Kind::failed) << c.name;
      EXPECT_EQ(r.error, c.error) << c.name;
      EXPECT_TRUE(r.final) << c.name;
      EXPECT_FALSE(fs::exists(ran)) << c.name << ": the engine was started";
    }
  }
  // A page that has none of the single files the reduced choice asks for needs ffmpeg after all;
  // a choice that never joined keeps the engine's own sentence.
  write_script(engine, "echo 'ERROR: [generic] x: Requested format is not available' >&2; exit 1\n");
  const std::pair<std::optional<std::string>, std::string_view> gone[] = {
      {std::nullopt, kFfmpegMergeSentence},
      {"bv*[height<=720]+ba/b[height<=720]", kFfmpegMergeSentence},
      {"22", kFormatGoneSentence},
  };
  for (const auto& [format, sentence] : gone) {
    auto j = job();
    j.format = format;
    const auto r = run(j);
    EXPECT_EQ(r.error, sentence) << format.value_or("default");
    EXPECT_EQ(r.final, sentence == kFfmpegMergeSentence) << format.value_or("default");
  }
}

// A run of fragments that fails leaves the engine's resume state pointing past the fragment it
// could not fetch ("video.mp4.ytdl" with the fragments after it counted): the next run would
// finish with the hole. After any failed run, that state goes with the fragments it describes; a
// single file's own ".part" stays to be resumed at its length.
TEST_F(EngineRun, AFailedRunLeavesNoFragmentStateBehind) {
  const std::string leave =
      "printf x > \"$out/$stem.mp4.part\"; echo '{\"downloader\": {\"current_fragment\": {\"index\": 11}}}' > "
      "\"$out/$stem.mp4.ytdl\"; printf x > \"$out/$stem.mp4.part-Frag5\"; printf x > \"$out/$stem.mp4.part-Frag6.part\"; "
      "printf x > \"$out/$stem.f1.m4a.part\"\n";
  const struct {
    const char* name;
    std::string ending;
  } cases[] = {
      {"a fragment not found", "echo 'ERROR: fragment 4 not found, unable to continue' >&2; exit 1"},
      {"the network gone", "echo 'ERROR: Unable to download webpage: timed out' >&2; exit 1"},
      {"no file at the end", "exit 0"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out);
    write_script(engine, std::string(kFindArgs) + leave + c.ending + "\n");
    const auto r = run(job());
    EXPECT_EQ(r.kind, EngineRunResult::Kind::failed) << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"video.f1.m4a.part"}) << c.name;
  }
}

// An engine that cannot start is told as one that could not start, for the download and the
// probe, whatever shell stands in front of it: not as a video not found (the shell's "not found"
// for an interpreter that is gone), not in the shell's words, and a file without a "#!" line is
// never run as a shell script. Another try starts it no better.
TEST_F(EngineRun, AnEngineThatCannotStartIsToldSo) {
  const auto ran = temp.path() / "ran";
  std::string elf_head(64, '\0');
  {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    self.read(elf_head.data(), 64);
  }
  const struct {
    const char* name;
    std::string content;
    std::string reason;
  } cases[] = {
      {"its interpreter is gone", "#!/nonexistent/python3\nprint('ran')\n",
       "No such file or directory (its interpreter /nonexistent/python3)"},
      {"its interpreter is gone, through env", "#!/usr/bin/env velloran-no-such-python\n",
       "No such file or directory (its interpreter velloran-no-such-python, looked up on PATH)"},
      {"machine code of no machine", std::string("\x7f" "ELF\x09\x09\x09 garbage\n", 16) + std::string(100, 'x'),
       "Exec format error"},
      {"random bytes", std::string("\x8e\x01\xfa\x00\x13\x77\xc4\x90", 8) + std::string(200, '\x85'), "Exec format error (neither a program nor a script that names its interpreter)"},
      {"no #! line", "touch '" + ran.string() + "'\necho VLFILE /etc/passwd\n",
       "Exec format error (neither a program nor a script that names its interpreter)"},
      // A header that passes, its program cut off: only the shell's exec finds out.
      {"a program cut after its header", elf_head, "Exec format error"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out);
    fs::remove(engine);
    fs::create_directories(engine.parent_path());
    std::ofstream(engine, std::ios::binary) << c.content;
    fs::permissions(engine, fs::perms::owner_all);
    const auto sentence = std::string(kCouldNotStartEngine) + c.reason;
    const auto r = run(job());
    EXPECT_EQ(r.kind, EngineRunResult::Kind::failed) << c.name;
    EXPECT_EQ(r.error, sentence) << c.name;
    EXPECT_TRUE(r.final) << c.name;
    ProbeRequest probe;
    probe.engine = engine;
    probe.url = "http://127.0.0.1:1/page";
    probe.temp_dir = temp.path() / "temp";
    const auto answer = await_in_test(probe_media(probe));
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << c.name;
    EXPECT_EQ(std::get<std::string>(answer), sentence) << c.name;
    EXPECT_FALSE(fs::exists(ran)) << c.name << ": it ran as a shell script";
  }
}

// The shell's own line for an exec that failed, against what an engine that ran may say.
TEST(GuardExecFailure, OnlyTheShellsLineForOurEngine) {
  const fs::path engine = "/opt/tools/yt-dlp";
  const auto exited = [](int code) {
    platform::ChildResult r;
    r.started = true;
    r.exit_code = code;
    return r;
  };
  const struct {
    const char* name;
    int code;
    std::string text;
    std::optional<std::string> reason;
  } cases[] = {
      {"interpreter gone", 127, "/opt/tools/yt-dlp: 1: exec: /opt/tools/yt-dlp: not found\n", "No such file or directory"},
      {"format", 126, "/opt/tools/yt-dlp: 1: exec: /opt/tools/yt-dlp: Exec format error\n", "Exec format error"},
      {"bash's words", 126, "sh: line 0: exec: /opt/tools/yt-dlp: cannot execute: Permission denied\n",
       "Permission denied"},
      {"the engine's own error", 1, "/opt/tools/yt-dlp: 1: exec: /opt/tools/yt-dlp: not found\n", std::nullopt},
      {"another program", 127, "sh: 1: exec: /usr/bin/other: not found\n", std::nullopt},
      {"a page's text on a later line", 127, "ERROR: x\nsh: 1: exec: /opt/tools/yt-dlp: not found\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_exec_failure(exited(c.code), c.text, engine), c.reason) << c.name;
}

TEST_F(EngineRun, MergingOnlyWhenStreamsAreJoined) {
  write_script(engine, std::string(kFindArgs) +
                           "echo 'VLPOST 137+140'; printf '" + kTwoTracks + "' > \"$out/$stem.mp4\"; "
                           "echo \"VLFILE $out/$stem.mp4\"\n");
  ASSERT_EQ(run(job()).kind, EngineRunResult::Kind::finished);
  int merging = 0;
  for (const auto& e : events) merging += std::holds_alternative<EngineMerging>(e) ? 1 : 0;
  EXPECT_EQ(merging, 1);
}

// A run that joins streams or converts sound ends with the file that makes, in the container
// asked for, or fails for good with ffmpeg's sentence and takes the fetched streams along. The
// engine exits 0 with the streams apart when its ffmpeg cannot run, and names the merged file it
// never wrote; a failing conversion ends in its advice about "--ffmpeg-location".
TEST_F(EngineRun, JoinsAndConversionsEndWithTheFileTheyMake) {
  const auto ffmpeg = temp.path() / "bin" / "ffmpeg";
  write_script(ffmpeg, "exit 0\n");
  const std::string kOneTrack = "\\0\\0\\0\\010ftyp\\0\\0\\0\\020moov\\0\\0\\0\\010trak";
  // A file's bytes that are another container than asked for (as printf writes them).
  const std::string kAdts = "\\377\\361\\120\\200\\002\\037\\374";
  const std::string kMatroska = "\\032\\105\\337\\243\\237\\102\\206\\201\\001matroska";
  const std::string kCutShort = "\\0\\0\\0\\010ftyp\\0\\0\\0\\030moov\\0\\0\\0\\010trak\\0\\0\\0\\010trak"
                                "\\0\\0\\001\\0mdatonly-a-part";
  const std::string kWav = "RIFF\\044\\0\\0\\0WAVEfmt ";
  const std::string kRandom = "\\216\\001\\372\\023\\167\\304\\220\\205";
  const std::string streams = "echo 'VLPOST 0+1'; printf v > \"$out/$stem.f0.mp4\"; printf a > \"$out/$stem.f1.m4a\"\n";
  const std::string sound = "echo 'VLPOST 1'; printf a > \"$out/$stem.m4a\"\n";
  const std::string advice =
      "echo 'ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide the path using "
      "--ffmpeg-location' >&2; exit 1\n";
  struct Case {
    const char* name;
    std::optional<std::string> audio;
    std::string body;
    std::string error;  // empty: finished with the printed file
  };
  const Case cases[] = {
      {"streams left apart", std::nullopt, streams + "echo \"VLFILE $out/$stem.mp4\"",
       std::string(kFfmpegJoinFailedSentence)},
      {"streams left apart, nothing printed", std::nullopt, streams, std::string(kFfmpegJoinFailedSentence)},
      {"joined into another container", std::nullopt,
       streams + "printf vv > \"$out/$stem.mkv\"; echo \"VLFILE $out/$stem.mkv\"", std::string(kFfmpegJoinFailedSentence)},
      {"joined", std::nullopt, streams + "printf '" + kTwoTracks + "' > \"$out/$stem.mp4\"; rm \"$out/$stem.f0.mp4\" \"$out/$stem.f1.m4a\"; "
       "echo \"VLFILE $out/$stem.mp4\"", ""},
      {"joined with a stream missing", std::nullopt, streams + "printf '" + kOneTrack + "' > \"$out/$stem.mp4\"; "
       "echo \"VLFILE $out/$stem.mp4\"", std::string(kFfmpegJoinFailedSentence)},
      {"join failed in ffmpeg", std::nullopt, streams + advice, std::string(kFfmpegJoinFailedSentence)},
      {"sound not converted", "mp3", sound + "echo \"VLFILE $out/$stem.m4a\"", std::string(kFfmpegConvertFailedSentence)},
      {"conversion failed in ffmpeg", "mp3", sound + advice, std::string(kFfmpegConvertFailedSentence)},
      {"converted", "mp3", sound + "printf '" + kMp3 + "' > \"$out/$stem.mp3\"; echo \"VLFILE $out/$stem.mp3\"", ""},
      {"converted, behind a tag", "mp3", sound + "printf 'ID3\\4\\0\\0\\0\\0\\0\\002xx" + kMp3 + "' > \"$out/$stem.mp3\"; "
       "echo \"VLFILE $out/$stem.mp3\"", ""},
      // ffmpeg exiting 0 with another thing than asked under the name it was given.
      {"the sound alone as raw AAC", std::nullopt, streams + "printf '" + kAdts + "' > \"$out/$stem.mp4\"; "
       "echo \"VLFILE $out/$stem.mp4\"", std::string(kFfmpegJoinFailedSentence)},
      {"Matroska", std::nullopt, streams + "printf '" + kMatroska + "' > \"$out/$stem.mp4\"; "
       "echo \"VLFILE $out/$stem.mp4\"", std::string(kFfmpegJoinFailedSentence)},
      {"random bytes", std::nullopt, streams + "printf '" + kRandom + "' > \"$out/$stem.mp4\"; "
       "echo \"VLFILE $out/$stem.mp4\"", std::string(kFfmpegJoinFailedSentence)},
      {"an MP4 cut short", std::nullopt, streams + "printf '" + kCutShort + "' > \"$out/$stem.mp4\"; "
       "echo \"VLFILE $out/$stem.mp4\"", std::string(kFfmpegJoinFailedSentence)},
      {"a WAV for an MP3", "mp3", sound + "printf '" + kWav + "' > \"$out/$stem.mp3\"; echo \"VLFILE $out/$stem.mp3\"",
       std::string(kFfmpegConvertFailedSentence)},
      {"random bytes for an MP3", "mp3", sound + "printf '" + kRandom + "' > \"$out/$stem.mp3\"; "
       "echo \"VLFILE $out/$stem.mp3\"", std::string(kFfmpegConvertFailedSentence)},
  };
  for (const auto& c : cases) {
    fs::remove_all(out);
    write_script(engine, std::string(kFindArgs) + c.body + "\n");
    auto j = job();
    j.format = "0+1";
    j.audio_format = c.audio;
    const auto r = run(j, std::make_shared<CancelSignal>(), ffmpeg);
    if (c.error.empty()) {
      EXPECT_EQ(r.kind, EngineRunResult::Kind::finished) << c.name << ": " << r.error;
      continue;
    }
    EXPECT_EQ(r.kind, EngineRunResult::Kind::failed) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_TRUE(r.final) << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
  }
}

bool group_grows_to(pid_t group, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (members_of_group(group).size() < count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return members_of_group(group).size() >= count;
}

// An engine of ours that a program before this one left running in the work folder ends with its
// group (its ffmpeg too). What only names the folder is the user's: a `find -P <folder>` and the
// process beside it in its group outlive the end, and so does our engine of another folder.
TEST_F(EngineRun, OnlyOurEnginesLeftInTheFolderEnd) {
  const auto stale = temp.path() / "stale-engine";
  write_script(stale, "/bin/sleep 60 &\nwhile :; do /bin/sleep 0.05; done\n");
  const auto other = temp.path() / "temp" / "id2";
  fs::create_directories(out);
  fs::create_directories(other);
  std::string error;
  auto left = platform::ChildProcess::spawn(engine_command(stale, {}, out), error);
  ASSERT_TRUE(left) << error;
  auto elsewhere = platform::ChildProcess::spawn(engine_command(stale, {}, other), error);
  ASSERT_TRUE(elsewhere) << error;
  // find waits on the folder in its -exec; a sleep shares its group.
  platform::ChildCommand users{"sh", {"-c", "sleep 60 & exec find -P \"$0\" -maxdepth 0 -exec sleep 60 ';'", out.string()}};
  users.capture_output = false;
  auto user = platform::ChildProcess::spawn(users, error);
  ASSERT_TRUE(user) << error;
  // The guard, the engine and its sleep; find, its sleep and the one beside it.
  ASSERT_TRUE(group_grows_to(left->pid(), 3));
  ASSERT_TRUE(group_grows_to(elsewhere->pid(), 3));
  ASSERT_TRUE(group_grows_to(user->pid(), 3));
  const auto users_before = members_of_group(user->pid());

  EXPECT_GE(end_stale_engines(out), 3u);
  const auto ended = left->wait(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(ended.timed_out) << "the engine left in the folder still runs";
  EXPECT_EQ(ended.signal, SIGKILL);
  EXPECT_EQ(members_of_group(left->pid()), std::vector<pid_t>{}) << "what the engine started runs on";
  EXPECT_EQ(members_of_group(user->pid()), users_before) << "the user's find -P or its group was ended";
  // (Its loop's short sleep comes and goes.)
  EXPECT_GE(members_of_group(elsewhere->pid()).size(), 3u) << "another folder's engine was ended";
  EXPECT_EQ(end_stale_engines(out), 0u);
}

TEST_F(EngineRun, CancelEndsTheWholeGroupAlsoBeforeItStarts) {
  const auto ran = temp.path() / "ran";
  write_script(engine, "touch '" + ran.string() + "'\nsleep 30 &\necho $! > '" + ran.string() + "'\nwait\n");
  // Set before the run: nothing starts.
  auto early = std::make_shared<CancelSignal>();
  early->cancel();
  EXPECT_EQ(run(job(), early).kind, EngineRunResult::Kind::cancelled);
  EXPECT_FALSE(fs::exists(ran));

  // Set while it runs: the engine and its child are gone.
  auto cancel = std::make_shared<CancelSignal>();
  std::thread canceller([&] {
    for (int i = 0; i < 200 && velloran::testing::read_file(ran).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto r = run(job(), cancel);
  canceller.join();
  EXPECT_EQ(r.kind, EngineRunResult::Kind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const auto child = std::stoi(velloran::testing::read_file(ran));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // Gone, or dead and waiting for a parent that no longer reaps it.
    const auto stat = velloran::testing::read_file("/proc/" + std::to_string(child) + "/stat");
    const auto close = stat.rfind(')');
    gone = stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the engine's child survived the cancel";
}

TEST(FinalFileAndStem, Tables) {
  velloran::test::TempFolder temp;
  const auto d = temp.path();
  std::ofstream(d / "clip.f137.mp4.part") << "x";
  std::ofstream(d / "clip.mp4.ytdl") << "x";
  std::ofstream(d / "clip.webm") << "";  // empty
  std::ofstream(d / "clipper.mp4") << "x";
  EXPECT_FALSE(find_final_file(d, "clip"));
  std::ofstream(d / "clip.mp4") << "x";
  EXPECT_EQ(find_final_file(d, "clip"), d / "clip.mp4");
  fs::create_symlink(d / "clip.mp4", d / "clip.mkv");
  EXPECT_EQ(find_final_file(d, "clip"), d / "clip.mp4");

  const std::pair<const char*, const char*> stems[] = {
      {"clip.mp4", "clip"}, {"archive.tar.gz", "archive.tar"}, {".hidden", ".hidden"}, {"", "video"}, {"noext", "noext"}};
  for (const auto& [name, stem] : stems) EXPECT_EQ(output_stem(name), stem) << name;
}

// The engine's extension comes from the page; the placed file keeps it only for a video or sound
// type, else takes the record's. Nothing a desktop runs or opens as a program gets through.
TEST(PlacedExtension, OnlyMediaTypesComeFromThePage) {
  struct Case {
    const char* engine_file;
    const char* record;
    const char* extension;
  };
  const Case cases[] = {
      {"video.mp4", "Holiday.mp4", ".mp4"},
      {"video.webm", "Holiday.mp4", ".webm"},
      {"video.mkv", "Holiday.mp4", ".mkv"},
      {"video.MOV", "Holiday.mp4", ".mov"},
      {"video.opus", "Holiday.m4a", ".opus"},
      {"video.flac", "Song.mp3", ".flac"},
      {"video.desktop", "Holiday.mp4", ".mp4"},
      {"video.mp4.desktop", "Holiday.mp4", ".mp4"},
      {"video.sh", "Holiday.mp4", ".mp4"},
      {"video.exe", "Holiday.mp4", ".mp4"},
      {"video.html", "Holiday.mp4", ".mp4"},
      {"video.unknown_video", "Holiday.mp4", ".mp4"},
      {"video", "Holiday.mp4", ".mp4"},
      {"video.desktop", "Song.m4a", ".m4a"},
      {"video.desktop", "Holiday.desktop", ""},
      {"video.desktop", "Holiday", ""},
      {"video.sh", "Lecture #3.mp4", ".mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(placed_extension(c.engine_file, c.record), c.extension) << c.engine_file << " " << c.record;
}

}  // namespace
}  // namespace velloran::testing
