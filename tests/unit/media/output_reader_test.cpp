// The download run's output: progress lines, the streams adding up, the final path, the
// merging marker and the bounded error text.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "media/output_reader.h"

namespace velloran::media {
namespace {

TEST(ProgressLine, Table) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string line;
    std::optional<ProgressLine> expected;
  };
  const Case cases[] = {
      {"VLP 1048576 NA 5242880 262144 16 137", ProgressLine{1048576, 5242880, 262144, 16, "137"}},
      {"  VLP 10 100 NA 5.5 NA 140  ", ProgressLine{10, 100, 5, std::nullopt, "140"}},
      {"VLP 10.9 NA NA NA NA hls-1", ProgressLine{10, 0, 0, std::nullopt, "hls-1"}},
      {"VLP -5 -1 NA -3 -2 x", ProgressLine{0, 0, 0, 0, "x"}},
      {"VLP 99999999999999999999999 1e300 NA NA NA x", ProgressLine{kMax, kMax, 0, std::nullopt, "x"}},
      {"VLP 1e3 1 1 1 1 x", std::nullopt},  // the first field is written in plain digits
      {"VLP 1 2 3 4 5 6 extra", ProgressLine{1, 2, 4, 5, "6"}},
      {"VLP NA 100 NA 1 1 137", std::nullopt},  // the first field must be a number
      {"VLP 1 2 3 4 5", std::nullopt},          // five fields
      {"VLPX 1 2 3 4 5 6", std::nullopt},
      {"[download]  10.0% of 1MiB", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.expected) << c.line;
}

TEST(EngineOutputReader, StreamsOfOneDownloadAddUp) {
  EngineOutputReader r(false);
  (void)r.on_stdout("VLP 10 100 NA 7 3 137");
  const auto e = r.on_stdout("VLP 5 20 NA 9 1 140");
  ASSERT_TRUE(e && std::holds_alternative<EngineProgress>(*e));
  const auto& p = std::get<EngineProgress>(*e);
  EXPECT_EQ(p.done, 15U);
  EXPECT_EQ(p.total, 120U);
  EXPECT_EQ(p.speed, 9U);
  EXPECT_EQ(p.eta, 1U);
  // A stream whose total is below what it has already: the larger counts.
  const auto again = r.on_stdout("VLP 50 NA NA 1 NA 140");
  EXPECT_EQ(std::get<EngineProgress>(*again).total, 150U);
}

// With fragments on several connections the engine's speed field counts one of them; the reader
// then measures the speed from the summed bytes over the last two seconds.
TEST(EngineOutputReader, SpeedOfSeveralConnectionsIsMeasured) {
  using namespace std::chrono_literals;
  const auto t0 = EngineOutputReader::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::string line;
    std::uint64_t measured;  // speed reported when measuring
  };
  const Step steps[] = {
      {0ms, "VLP 0 100000000 NA 100 NA 137", 100},                // nothing to measure yet: the engine's
      {200ms, "VLP 1000000 100000000 NA 100 NA 137", 100},        // under half a second
      {1000ms, "VLP 5000000 100000000 NA 100 NA 137", 5'000'000},  // 5 MB in 1 s
      {3000ms, "VLP 9000000 100000000 NA 100 NA 137", 2'000'000},  // the last two seconds: 4 MB
      {3500ms, "VLP 1000 50000 NA 100 NA 140", 1'600'400},         // a second stream adds to the sum
      {4000ms, "VLP 500 100000000 NA 100 NA 137", 100},            // the sum went back: start again
      {4500ms, "VLP 500500 100000000 NA 100 NA 137", 1'000'000},
  };
  EngineOutputReader measuring(false, true);
  EngineOutputReader plain(false);
  for (const auto& step : steps) {
    const auto m = measuring.on_stdout(step.line, t0 + step.at);
    const auto p = plain.on_stdout(step.line, t0 + step.at);
    ASSERT_TRUE(m && p);
    EXPECT_EQ(std::get<EngineProgress>(*m).speed, step.measured) << step.line;
    EXPECT_EQ(std::get<EngineProgress>(*p).speed, 100U) << step.line;
  }
}

TEST(EngineOutputReader, FinalPathAndMerging) {
  struct Case {
    bool converts;
    std::string line;
    bool merging;
  };
  const Case cases[] = {
      {false, "VLPOST 137+140", true},   // two streams are joined
      {false, "VLPOST 22", false},       // one file: its fix-ups are no merge
      {false, "VLPOST hls-720", false},
      {true, "VLPOST 140", true},        // audio conversion
      {false, "[Merger] Merging formats into \"a.mp4\"", true},
      {false, "[ExtractAudio] Destination: a.mp3", true},
      {false, "[FixupM3u8] Fixing", false},
      {false, "something else", false},
  };
  for (const auto& c : cases) {
    EngineOutputReader r(c.converts);
    const auto e = r.on_stdout(c.line);
    EXPECT_EQ(e.has_value() && std::holds_alternative<EngineMerging>(*e), c.merging) << c.line;
  }
  EngineOutputReader r(false);
  EXPECT_FALSE(r.on_stdout("VLFILE /d/first.mp4").has_value());
  (void)r.on_stdout("VLFILE  /d/-odd name.mp4 \r");
  EXPECT_EQ(r.final_path(), "/d/-odd name.mp4");
}

TEST(EngineOutputReader, ErrorTextIsBounded) {
  EngineOutputReader r(false);
  const std::string line(1000, 'x');
  for (int i = 0; i < 205; ++i) r.on_stderr(line);  // about 200 KiB
  EXPECT_GE(r.stderr_text().size(), EngineOutputReader::kStderrLimit);
  EXPECT_LT(r.stderr_text().size(), EngineOutputReader::kStderrLimit + line.size() + 1);
  EXPECT_EQ(r.stderr_text().size() % (line.size() + 1), 0U);  // whole lines only
}

// ffmpeg's report of a piece it could not open counts wherever it comes, also after the text
// kept for the error sentence is full (a long stream logs a line per segment before it).
TEST(EngineOutputReader, MissingPieceSeenPastTheKeptText) {
  EngineOutputReader r(false);
  for (int i = 0; i < 2000; ++i) r.on_stderr("[hls @ 0x55] Opening 'http://127.0.0.1/v" + std::to_string(i) + ".ts' for reading");
  EXPECT_FALSE(r.missing_piece());
  ASSERT_GE(r.stderr_text().size(), EngineOutputReader::kStderrLimit);
  r.on_stderr("frame=    1 fps=0.0 q=-1.0 size=       0kB\r[hls @ 0x55] Failed to open segment 3 of playlist 0");
  EXPECT_TRUE(r.missing_piece());
}

}  // namespace
}  // namespace velloran::media
