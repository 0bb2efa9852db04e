// Counting an MP4 file's tracks from its boxes, wherever its movie box lies, and refusing boxes
// that do not hold together.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "media/mp4_tracks.h"
#include "support/temp_folder.h"

namespace velloran::media {
namespace {

// A box of `type` around `body`, with a 32-bit size, or a 64-bit one when `large`.
std::string box(const std::string& type, const std::string& body = "", bool large = false) {
  std::string out;
  const std::uint64_t size = body.size() + (large ? 16 : 8);
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(large ? 1 : size, 4);
  out += type;
  if (large) put(size, 8);
  return out + body;
}

TEST(Mp4Tracks, CountsTheMovieBoxsTracks) {
  const std::string ftyp = box("ftyp", "isom\0\0\0\0", false);
  const std::string two = box("moov", box("mvhd", std::string(100, '\0')) + box("trak", box("mdia")) + box("trak"));
  const std::string mdat = box("mdat", std::string(1000, 'x'));
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> tracks;
  } cases[] = {
      {"movie first", ftyp + two + mdat, 2},
      {"movie after the data", ftyp + mdat + two, 2},
      {"data with a 64-bit size", ftyp + box("mdat", std::string(50, 'x'), true) + two, 2},
      {"one track", ftyp + box("moov", box("trak")) + mdat, 1},
      {"a last box that runs to the end", ftyp + two + std::string("\0\0\0\0mdat", 8) + "xyz", 2},
      {"no movie", ftyp + mdat, std::nullopt},
      {"movie cut short", ftyp + two.substr(0, two.size() - 3), std::nullopt},
      {"a box larger than its movie", ftyp + box("moov", std::string("\0\0\1\0trak", 8)), std::nullopt},
      {"a size smaller than its header", std::string("\0\0\0\4ftyp", 8) + two, std::nullopt},
      {"not an MP4 at all", "va", std::nullopt},
  };
  velloran::test::TempFolder temp;
  for (const auto& c : cases) {
    EXPECT_EQ(mp4_track_count_of(c.bytes), c.tracks) << c.name;
    const auto file = temp.path() / "clip.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(mp4_track_count(file), c.tracks) << c.name << " (file)";
  }
  EXPECT_EQ(mp4_track_count(temp.path() / "missing.mp4"), std::nullopt);
}

// A whole MP4 starts with its file type box and its boxes end with the file; a movie box read
// from the front of a file cut short is no whole file.
TEST(Mp4Tracks, WholeOnlyToTheLastByte) {
  const std::string ftyp = box("ftyp", "isom\0\0\0\0", false);
  const std::string moov = box("moov", box("trak") + box("trak"));
  const std::string mdat = box("mdat", std::string(1000, 'x'));
  const struct {
    const char* name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"movie first", ftyp + moov + mdat, true},
      {"movie last", ftyp + mdat + moov, true},
      {"a last box that runs to the end", ftyp + moov + std::string("\0\0\0\0mdat", 8) + "xyz", true},
      {"cut in half", (ftyp + moov + mdat).substr(0, (ftyp + moov + mdat).size() / 2), false},
      {"a byte too many", ftyp + moov + mdat + "x", false},
      {"no file type first", moov + ftyp + mdat, false},
      {"no movie", ftyp + mdat, false},
      {"Matroska", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01", false},
  };
  velloran::test::TempFolder temp;
  for (const auto& c : cases) {
    const auto file = temp.path() / "clip.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(mp4_whole(file), c.whole) << c.name;
  }
  EXPECT_FALSE(mp4_whole(temp.path() / "missing.mp4"));
}

}  // namespace
}  // namespace velloran::media
