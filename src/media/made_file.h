// The file a join of streams or a conversion of sound made, against what was asked: its
// container by its own bytes, and, as ffprobe reads it, a stream of each kind fetched, each about
// as long as fetched. ffmpeg exiting 0 says nothing of what it wrote.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/cancel.h"

namespace velloran::media {

// Whether the file's own bytes are the container `extension` (".mp4", ".m4a", ".mp3", ".wav",
// ".opus", ".flac") names; an MP4 must hold together to its last byte. False for any other
// extension.
[[nodiscard]] bool holds_container(const std::filesystem::path& file, std::string_view extension);

struct ProbedStream {
  std::string kind;  // "video", "audio", ...
  std::optional<double> seconds;
};
struct ProbedFile {
  std::optional<double> seconds;  // the container's own length
  std::vector<ProbedStream> streams;
};

// ffprobe's JSON answer for "-show_entries format=duration:stream=codec_type,duration"; none
// when it is not one.
[[nodiscard]] std::optional<ProbedFile> parse_probed_file(std::string_view json);

// What `made` lacks of the streams of `kind` that `fetched` held: none of that kind, or one
// shorter than fetched by more than half a second and 5 %. None when it lacks nothing. A stream
// without a length of its own has its container's.
[[nodiscard]] std::optional<std::string> shortfall(const ProbedFile& made, const std::vector<ProbedFile>& fetched,
                                                   std::string_view kind);

struct MadeFile {
  std::filesystem::path file;
  std::string extension;           // the container asked for (".mp4", ".mp3", ...)
  std::size_t joined_streams = 0;  // a join: the streams joined; 0 for a conversion
  std::vector<std::filesystem::path> fetched;  // the files it was made of
  std::optional<std::filesystem::path> ffprobe;  // none: only the file's bytes are judged
  std::shared_ptr<CancelSignal> cancel;
};

// Why the file is not the one asked for; none when it is.
[[nodiscard]] asio::awaitable<std::optional<std::string>> made_file_problem(MadeFile made);

}  // namespace velloran::media
