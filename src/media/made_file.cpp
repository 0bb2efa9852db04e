/*
 * Judges a finished file in steps of rising cost and reports the first complaint as text. Its own
 * bytes come first, then the track count of a joined MP4, and last the streams and lengths ffprobe
 * reads from it and from the files it was made of. made_file_problem drives these steps; without
 * an ffprobe it stops after the first two. The child process's answer goes through
 * parse_probed_file into shortfall, and neither of those touches a file.
 */
#include "media/made_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "media/mp4_tracks.h"
#include "platform/async_child.h"

namespace velloran::media {
namespace {

// ffprobe reads a file's headers (and the first packets of each stream) in well under a second.
constexpr std::chrono::seconds kProbeLimit{60};
// Its answer for one file is a few hundred bytes; a stream list beyond this is no file of ours.
constexpr std::size_t kAnswerLimit = 1 << 20;

// Returns up to n bytes from the offset, fewer at the end of the file and none when it cannot be
// opened, so callers must check the length. O_NOFOLLOW makes a symbolic link fail to open.
std::string head_of(const std::filesystem::path& file, std::size_t n, std::uint64_t offset = 0) {
  std::string head(n, '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::pread(fd, head.data() + got, n - got, static_cast<off_t>(offset + got));
    // End of file and a read error both end the loop; what was read so far is kept.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// A plain char may be signed, and 0xFF would then compare as -1; the cast keeps the bit tests
// right.
unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// An MPEG audio frame header: its sync bits, then a layer, a bit rate and a sample rate that exist.
bool mpeg_audio_frame(std::string_view h) {
  if (h.size() < 4 || byte(h, 0) != 0xFF || (byte(h, 1) & 0xE0) != 0xE0) return false;
  const unsigned version = (byte(h, 1) >> 3) & 3, layer = (byte(h, 1) >> 1) & 3;
  const unsigned bitrate = byte(h, 2) >> 4, rate = (byte(h, 2) >> 2) & 3;
  // Refuses the reserved values of each field, and bit rate index 0, which names no rate. Bytes FF
  // FB 90 pass: version 3, layer 1, bit rate index 9, sample rate index 0.
  return version != 1 && layer != 0 && bitrate != 0 && bitrate != 15 && rate != 3;
}

// MP3: a first frame, after an ID3v2 tag when there is one.
bool holds_mp3(const std::filesystem::path& file) {
  const auto head = head_of(file, 10);
  std::uint64_t at = 0;
  if (head.size() == 10 && head.starts_with("ID3")) {
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
      if (byte(head, i) & 0x80) return false;  // sizes are 7 bits a byte
      // Four groups of 7 bits, highest first: 00 00 02 01 is 2 * 128 + 1 = 257, which puts the
      // frame at byte 267.
      size = (size << 7) | byte(head, i);
    }
    // The tag's size leaves out its 10-byte header and the optional 10-byte footer that flag 0x10
    // announces.
    at = 10 + size + ((byte(head, 5) & 0x10) ? 10 : 0);
  }
  return mpeg_audio_frame(head_of(file, 4, at));
}

// Takes a number or a text such as "12.345". A text that is no number makes stod throw, which ends
// as no length.
std::optional<double> seconds_of(const nlohmann::json& object) {
  if (!object.is_object() || !object.contains("duration")) return std::nullopt;
  const auto& d = object["duration"];
  try {
    if (d.is_number()) return d.get<double>();
    if (d.is_string()) return std::stod(d.get<std::string>());
  } catch (...) {
  }
  return std::nullopt;
}

// The parameters are references held across a suspension, so the caller must keep them alive until
// the result is awaited, as made_file_problem does.
asio::awaitable<std::optional<ProbedFile>> probe_file(const std::filesystem::path& ffprobe,
                                                      const std::filesystem::path& file,
                                                      const std::shared_ptr<CancelSignal>& cancel) {
  platform::ChildCommand command;
  command.program = ffprobe.string();
  // "file:" keeps a name from being read as another protocol.
  command.args = {"-v", "error", "-show_entries", "format=duration:stream=codec_type,duration", "-of", "json",
                  "file:" + file.string()};
  command.working_dir = file.parent_path().string();
  command.ends_with_parent = true;
  std::string out;
  platform::AsyncChildOptions options;
  options.deadline = kProbeLimit;
  options.cancel = cancel;
  options.on_line = [&](platform::ChildStream stream, std::string_view line) {
    // Only standard output is gathered, and a line that would pass the limit is dropped, which
    // bounds the memory used.
    if (stream != platform::ChildStream::out || out.size() + line.size() > kAnswerLimit) return;
    out.append(line);
    out.push_back('\n');
  };
  const auto result = co_await platform::run_child_async(std::move(command), std::move(options));
  if (!result.started || result.exit_code != 0) co_return std::nullopt;
  co_return parse_probed_file(out);
}

}  // namespace

bool holds_container(const std::filesystem::path& file, std::string_view extension) {
  if (extension == ".mp4" || extension == ".m4a") return mp4_whole(file);
  if (extension == ".mp3") return holds_mp3(file);
  const auto head = head_of(file, 12);
  // Bytes 4 to 7 hold a size and are skipped. The length test comes first because substr(8) throws
  // on a shorter text.
  if (extension == ".wav") return head.size() == 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WAVE";
  if (extension == ".opus") return head.starts_with("OggS");
  if (extension == ".flac") return head.starts_with("fLaC");
  return false;
}

std::optional<ProbedFile> parse_probed_file(std::string_view json) {
  // With exceptions off, bad JSON yields a discarded value, which is no object and so ends as
  // none.
  const auto d = nlohmann::json::parse(json, nullptr, false);
  if (!d.is_object()) return std::nullopt;
  ProbedFile f;
  // The contains test is required: on a const object, operator[] with a missing key is undefined.
  if (d.contains("format")) f.seconds = seconds_of(d["format"]);
  if (d.contains("streams") && d["streams"].is_array())
    for (const auto& s : d["streams"]) {
      if (!s.is_object() || !s.contains("codec_type") || !s["codec_type"].is_string()) continue;
      f.streams.push_back({s["codec_type"].get<std::string>(), seconds_of(s)});
    }
  return f;
}

std::optional<std::string> shortfall(const ProbedFile& made, const std::vector<ProbedFile>& fetched,
                                     std::string_view kind) {
  const auto length = [](const ProbedFile& f, const ProbedStream& s) { return s.seconds ? s.seconds : f.seconds; };
  // The longest made stream of the kind is the measure for each fetched one.
  std::optional<double> longest_made;
  bool has_kind = false;
  for (const auto& s : made.streams) {
    if (s.kind != kind) continue;
    has_kind = true;
    if (const auto l = length(made, s); l && (!longest_made || *l > *longest_made)) longest_made = l;
  }
  for (const auto& f : fetched)
    for (const auto& s : f.streams) {
      if (s.kind != kind) continue;
      // A missing kind is a fault only once a fetched file turns out to have it.
      if (!has_kind) return "no " + std::string(kind) + " stream";
      const auto l = length(f, s);
      // With a length unknown on either side there is nothing to compare, so the stream passes.
      if (!l || !longest_made) continue;
      // The larger allowance applies: 4 s may lose 0.5 s, and 100 s may lose 5 s, so 95 passes and
      // 94 does not.
      const double allowed = std::max(0.5, *l * 0.05);
      if (*longest_made < *l - allowed)
        return "its " + std::string(kind) + " lasts " + std::to_string(*longest_made) + " s of " + std::to_string(*l);
    }
  return std::nullopt;
}

// Takes its argument by value, so the paths and the cancel signal live in the coroutine across
// each wait.
asio::awaitable<std::optional<std::string>> made_file_problem(MadeFile made) {
  if (!holds_container(made.file, made.extension)) co_return "its content is not " + made.extension.substr(1);
  // A joined MP4 holds a track for each stream joined.
  if (made.joined_streams > 0 && (made.extension == ".mp4" || made.extension == ".m4a")) {
    const auto tracks = mp4_track_count(made.file);
    // More tracks than streams joined are accepted; an unreadable count is treated like a missing
    // stream.
    if (!tracks || *tracks < made.joined_streams) co_return std::string("a stream joined is missing from it");
  }
  if (!made.ffprobe) co_return std::nullopt;
  const auto probed = co_await probe_file(*made.ffprobe, made.file, made.cancel);
  if (!probed) co_return std::string("ffprobe cannot read it");
  // A fetched file that ffprobe cannot read is left out and so demands nothing of the made one.
  std::vector<ProbedFile> fetched;
  for (const auto& f : made.fetched)
    if (auto p = co_await probe_file(*made.ffprobe, f, made.cancel)) fetched.push_back(std::move(*p));
  // A conversion keeps the sound alone; a join each stream.
  for (const char* kind : {"video", "audio"}) {
    if (made.joined_streams == 0 && std::string_view(kind) == "video") continue;
    if (auto missing = shortfall(*probed, fetched, kind)) co_return missing;
  }
  co_return std::nullopt;
}

}  // namespace velloran::media
