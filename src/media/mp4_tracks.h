// How many tracks an MP4 file holds, read from its boxes: the check that a join of separate
// streams really put them all into the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velloran::media {

// The "trak" boxes of the file's "moov" box; none when the file cannot be read or is no MP4
// whose boxes hold together.
[[nodiscard]] std::optional<std::size_t> mp4_track_count(const std::filesystem::path& file);
// The same for a whole file's bytes.
[[nodiscard]] std::optional<std::size_t> mp4_track_count_of(std::string_view bytes);
// Whether the file is an MP4 whose boxes hold together from its file type box to its last byte,
// with a movie box: a file cut short (its data box running past its end) is not.
[[nodiscard]] bool mp4_whole(const std::filesystem::path& file);

}  // namespace velloran::media
