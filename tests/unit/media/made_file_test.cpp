// What a join or a conversion made, judged by the file's own bytes and by ffprobe's reading of its
// streams against the ones fetched.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "media/made_file.h"
#include "support/temp_folder.h"

namespace velloran::media {
namespace {

TEST(MadeFile, ContainerByItsOwnBytes) {
  // The length is given because the last byte is zero, which would end a plain literal one byte
  // early.
  const std::string mp3_frame("\xff\xfb\x90\x00", 4);
  const struct {
    const char* name;
    std::string bytes, extension;
    bool holds;
  } cases[] = {
      {"an MP3 frame", mp3_frame + std::string(100, '\0'), ".mp3", true},
      {"an MP3 behind its tag", std::string("ID3\x04\x00\x00\x00\x00\x00\x03", 10) + "abc" + mp3_frame, ".mp3", true},
      {"a tag over nothing", std::string("ID3\x04\x00\x00\x00\x00\x00\x03", 10) + "abc", ".mp3", false},
      {"raw AAC for an MP3", std::string("\xff\xf1\x50\x80\x02\x1f\xfc", 7), ".mp3", false},
      {"a frame of no bit rate", std::string("\xff\xfb\xf0\x00", 4), ".mp3", false},
      {"a WAV for an MP3", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ".mp3", false},
      {"a WAV", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ".wav", true},
      {"a RIFF of another kind", std::string("RIFF\x24\0\0\0AVI LIST", 16), ".wav", false},
      {"Opus", "OggS\0\2", ".opus", true},
      {"FLAC", "fLaC\0\0\0\x22", ".flac", true},
      {"an MP3 for FLAC", mp3_frame, ".flac", false},
      {"a type never made", "OggS", ".exe", false},
  };
  velloran::test::TempFolder temp;
  for (const auto& c : cases) {
    const auto file = temp.path() / ("made" + c.extension);
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before they
    // are read back. Cases with the same extension share one file name, hence the truncation.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(holds_container(file, c.extension), c.holds) << c.name;
  }
}

TEST(MadeFile, ReadsFfprobesAnswer) {
  const auto probed = parse_probed_file(R"({"programs": [], "streams": [
      {"codec_type": "video", "duration": "3.000000"}, {"codec_type": "audio"}, {"duration": "1"}],
      "format": {"duration": "3.021000"}})");
  ASSERT_TRUE(probed);
  // The third entry has no codec_type and is left out.
  ASSERT_EQ(probed->streams.size(), 2U);
  EXPECT_EQ(probed->streams[0].kind, "video");
  EXPECT_EQ(probed->streams[0].seconds, 3.0);
  // A stream without a duration stays without one; the container's length is not filled in here.
  EXPECT_EQ(probed->streams[1].seconds, std::nullopt);
  EXPECT_EQ(probed->seconds, 3.021);
  // Text that is not JSON gives an empty result instead of an exception.
  EXPECT_FALSE(parse_probed_file("Invalid data found when processing input"));
}

// Each kind fetched must be in the file made, about as long as fetched.
TEST(MadeFile, ShortfallOfTheStreamsFetched) {
  const ProbedFile video{3.0, {{"video", 3.0}}};
  const ProbedFile sound{3.02, {{"audio", std::nullopt}}};  // a length of its container's
  const struct {
    const char* name;
    ProbedFile made;
    const char* kind;
    bool whole;
  } cases[] = {
      {"both whole", {3.0, {{"video", 3.0}, {"audio", 2.99}}}, "audio", true},
      {"sound a little shorter", {3.0, {{"video", 3.0}, {"audio", 2.6}}}, "audio", true},
      {"sound of one frame", {3.0, {{"video", 3.0}, {"audio", 0.02}}}, "audio", false},
      {"no sound", {3.0, {{"video", 3.0}}}, "audio", false},
      {"picture cut", {1.5, {{"video", 1.5}, {"audio", 3.0}}}, "video", false},
      {"lengths only of the container", {3.0, {{"video", std::nullopt}, {"audio", std::nullopt}}}, "audio", true},
  };
  // A shortfall is reported as a set value, hence the negation. The fetched sound has no length of
  // its own, so 3.02 counts. At 2.6 it is about 14 % short and still passes, so a short clip gets
  // more room than the 5 % of a long one.
  for (const auto& c : cases) EXPECT_EQ(!shortfall(c.made, {video, sound}, c.kind), c.whole) << c.name;
  // Of a long stream, 5 % is allowed.
  EXPECT_FALSE(shortfall({3570, {{"audio", 3570.0}}}, {{3600, {{"audio", 3600.0}}}}, "audio"));
  // 5 % of 3600 is 180, which puts the bound near 3420: 3400 falls below it, 3570 above.
  EXPECT_TRUE(shortfall({3400, {{"audio", 3400.0}}}, {{3600, {{"audio", 3600.0}}}}, "audio"));
}

}  // namespace
}  // namespace velloran::media
