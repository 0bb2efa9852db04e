#include <gtest/gtest.h>

#include "http/segments.h"

using namespace velloran;

TEST(PlanSegments, Table) {
  using S = std::vector<Segment>;
  const std::uint64_t MiB = 1 << 20;
  struct Case {
    std::uint64_t total;
    std::uint32_t connections;
    S expected;
  } cases[] = {
      {0xFFFFF, 8, S{{0, 1048574, 0}}},
      {0x100000, 8, S{{0, 1048575, 0}}},
      {0x200000, 8, S{{0, MiB - 1, 0}, {MiB, 2 * MiB - 1, MiB}}},
      {3 * MiB - 1, 16, S{{0, 1572862, 0}, {1572863, 3145726, 1572863}}},
      {10 * MiB + 5, 4,
       S{{0, 2621440, 0}, {2621441, 5242881, 2621441}, {5242882, 7864322, 5242882}, {7864323, 10485764, 7864323}}},
      {5 * MiB, 0, S{{0, 5 * MiB - 1, 0}}},
      {1, 4, S{{0, 0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_segments(c.total, c.connections), c.expected) << c.total;
  const auto big = plan_segments(100 * MiB, 32);
  ASSERT_EQ(big.size(), 32u);
  for (const auto& s : big) EXPECT_EQ(s.end - s.start + 1, 3276800u);
}

TEST(ClaimSegment, FreeFirstThenSplitLargestActive) {
  using L = std::vector<LiveSegment>;
  struct Case {
    const char* name;
    L before;
    std::optional<std::size_t> claimed;
    L after;
  } cases[] = {
      {"first free range", L{{0, 9, 10, false}, {10, 19, 10, true}, {20, 29, 20, false}}, 2,
       L{{0, 9, 10, false}, {10, 19, 10, true}, {20, 29, 20, true}}},
      {"split exactly 1 MiB left", L{{0, 2097151, 1048576, true}}, 1,
       L{{0, 1572863, 1048576, true}, {1572864, 2097151, 1572864, true}}},
      {"1 MiB - 1 left is not split", L{{0, 2097150, 1048576, true}}, std::nullopt, L{{0, 2097150, 1048576, true}}},
      {"tie: the later range is split", L{{0, 1048575, 0, true}, {1048576, 2097151, 1048576, true}}, 2,
       L{{0, 1048575, 0, true}, {1048576, 1572863, 1048576, true}, {1572864, 2097151, 1572864, true}}},
      {"finished and inactive ranges are skipped", L{{0, 9, 10, false}, {10, 19, 20, true}}, std::nullopt,
       L{{0, 9, 10, false}, {10, 19, 20, true}}},
      // A range whose position ran past its end is finished, never a huge remainder.
      {"position beyond end", L{{0, 99, 5000000, true}}, std::nullopt, L{{0, 99, 5000000, true}}},
  };
  for (const auto& c : cases) {
    auto list = c.before;
    EXPECT_EQ(claim_segment(list), c.claimed) << c.name;
    EXPECT_EQ(list, c.after) << c.name;
  }
}

TEST(ClaimHelp, MostBytesLeftAmongActiveRangesWithoutHelp) {
  using L = std::vector<LiveSegment>;
  struct Case {
    const char* name;
    L before;
    std::optional<std::size_t> claimed;
  } cases[] = {
      {"most bytes left", L{{0, 99, 10, true}, {100, 199, 190, true}}, 0},
      {"tie: the later range", L{{0, 99, 50, true}, {100, 199, 150, true}}, 1},
      {"already helped", L{{0, 99, 10, true, true}, {100, 199, 190, true}}, 1},
      {"inactive or finished ranges are not helped", L{{0, 99, 10, false}, {100, 199, 200, true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto list = c.before;
    EXPECT_EQ(claim_help(list), c.claimed) << c.name;
    for (std::size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(list[i].helped, c.before[i].helped || c.claimed == i) << c.name << " " << i;
  }
}

TEST(FindHandoffSegment, OnlyA206AtAPosition) {
  const std::vector<LiveSegment> list{{0, 99, 100, false}, {100, 199, 150, false}, {200, 299, 200, false}};
  EXPECT_EQ(find_handoff_segment(list, 150, 206), 1u);
  EXPECT_EQ(find_handoff_segment(list, 100, 206), std::nullopt);  // finished range
  EXPECT_EQ(find_handoff_segment(list, 150, 200), std::nullopt);
}

TEST(BytesPresent, NeverUnderflows) {
  EXPECT_EQ(bytes_present({{0, 99, 50}, {100, 199, 200}}), 150u);
  EXPECT_EQ(bytes_present({{100, 199, 50}}), 0u);     // damaged: pos before start
  EXPECT_EQ(bytes_present({{0, 99, 1000}}), 100u);    // damaged: pos far past end
}
