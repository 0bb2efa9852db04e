// The engine's command lines. Page-controlled text (the link, header values)
// only ever appears as the value of an option, and the link always after "--", so that nothing
// a page says can become an option of the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.h"

namespace velloran::media {

// The arguments of a download run, after the program.
[[nodiscard]] std::vector<std::string> download_arguments(const EngineJob& job,
                                                          const std::optional<std::filesystem::path>& ffmpeg);

// What a format selection asks of the engine. Outside a filter's brackets "/" separates
// alternatives (tried in order), "+" joins streams into one file, and "," or the name "all"
// ask for several files; "mergeall" joins every format it selects.
struct SelectionShape {
  struct Alternative {
    std::string text;
    bool joins = false;
  };
  std::vector<Alternative> alternatives;
  bool several_files = false;
};
[[nodiscard]] SelectionShape selection_shape(std::string_view selection);

// The alternatives of `selection` that make one file without joining streams, in their order
// ("bv*[height<=720]+ba/b[height<=720]" gives "b[height<=720]"); none when every one joins.
[[nodiscard]] std::optional<std::string> single_file_choice(std::string_view selection);

// The choice when the user picked none.
inline constexpr std::string_view kDefaultSelection = "bv*+ba/b";

inline constexpr std::string_view kSeveralFilesSentence =
    "This format selection asks for several files at once (\",\" or \"all\"): choose one format.";
inline constexpr std::string_view kFfmpegMergeSentence =
    "ffmpeg is needed to merge video and sound: install the ffmpeg package.";
inline constexpr std::string_view kFfmpegConvertSentence =
    "ffmpeg is needed to convert the sound: install the ffmpeg package.";

// The sentence for a choice that cannot be made without ffmpeg (sound to convert, or streams to
// join in every alternative); none when the engine can do it alone.
[[nodiscard]] std::optional<std::string_view> missing_ffmpeg_sentence(const EngineJob& job);

// The arguments of a page probe, after the program.
[[nodiscard]] std::vector<std::string> probe_arguments(const ProbeRequest& request);

// Whether the probe lists a playlist flat ("list" without "v" in the query, "/playlist" or
// "/sets/" in the path) or reads one video.
[[nodiscard]] bool wants_playlist(std::string_view url);

}  // namespace velloran::media
