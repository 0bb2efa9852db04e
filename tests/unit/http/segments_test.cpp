#include <gtest/gtest.h>

#include "http/segments.h"

using namespace velloran;
using namespace std::chrono_literals;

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

namespace {

using Clock = std::chrono::steady_clock;
const auto now = Clock::time_point{} + std::chrono::hours(1);

// An active range whose connection has brought `taken` bytes in the last second, with `backlog`
// of them waiting in its socket.
LiveSegment receiving(std::uint64_t start, std::uint64_t end, std::uint64_t pos, std::uint64_t backlog = 0,
                      std::uint64_t taken = 1 << 20) {
  LiveSegment s{start, end, pos, true};
  s.claimed = now - std::chrono::seconds(1);
  s.flow = RangeFlow{backlog, taken, now - std::chrono::seconds(1)};
  return s;
}

// An active range claimed `ago`, whose connection has not yet brought enough to judge its pace.
LiveSegment claimed(std::uint64_t start, std::uint64_t end, std::uint64_t pos, std::chrono::milliseconds ago) {
  LiveSegment s{start, end, pos, true};
  s.claimed = now - ago;
  return s;
}

}  // namespace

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
      {"split exactly 1 MiB left", L{receiving(0, 2097151, 1048576)}, 1,
       L{receiving(0, 1572863, 1048576), {1572864, 2097151, 1572864, true}}},
      {"1 MiB - 1 left is not split", L{receiving(0, 2097150, 1048576)}, std::nullopt, L{receiving(0, 2097150, 1048576)}},
      {"tie: the later range is split", L{receiving(0, 1048575, 0), receiving(1048576, 2097151, 1048576)}, 2,
       L{receiving(0, 1048575, 0), receiving(1048576, 1572863, 1048576), {1572864, 2097151, 1572864, true}}},
      // A connection that has its next bytes waiting is read no faster by splitting its range:
      // the range split off would fetch again what is already on its way.
      {"a range with a backlog is not split", L{receiving(0, 8388607, 0, 600000), receiving(8388608, 10485759, 8388608)},
       2, L{receiving(0, 8388607, 0, 600000), receiving(8388608, 9437183, 8388608), {9437184, 10485759, 9437184, true}}},
      {"a small backlog is no reason", L{receiving(0, 8388607, 0, 16384)}, 1,
       L{receiving(0, 4194303, 0, 16384), {4194304, 8388607, 4194304, true}}},
      // What a split saves must be worth a request cut short: a rest that comes within half a
      // second at its connection's pace stays whole.
      {"a rest that comes soon is not split", L{receiving(0, 8388607, 0, 0, 64 << 20)}, std::nullopt,
       L{receiving(0, 8388607, 0, 0, 64 << 20)}},
      {"a connection that has brought nothing to judge by, just claimed", L{claimed(0, 8388607, 0, 100ms)},
       std::nullopt, L{claimed(0, 8388607, 0, 100ms)}},
      {"the same, claimed long enough ago", L{claimed(0, 8388607, 0, 600ms)}, 1,
       L{claimed(0, 4194303, 0, 600ms), {4194304, 8388607, 4194304, true}}},
      {"finished and inactive ranges are skipped", L{{0, 9, 10, false}, {10, 19, 20, true}}, std::nullopt,
       L{{0, 9, 10, false}, {10, 19, 20, true}}},
      // A range whose position ran past its end is finished, never a huge remainder.
      {"position beyond end", L{{0, 99, 5000000, true}}, std::nullopt, L{{0, 99, 5000000, true}}},
  };
  for (const auto& c : cases) {
    auto list = c.before;
    EXPECT_EQ(claim_segment(list, now), c.claimed) << c.name;
    EXPECT_EQ(list, c.after) << c.name;
  }
}

TEST(ClaimHelp, MostBytesLeftAmongActiveRangesWithoutHelp) {
  using L = std::vector<LiveSegment>;
  // Ranges of a hundred bytes whose connections bring ten a second.
  constexpr std::uint64_t slow = 10;
  struct Case {
    const char* name;
    L before;
    std::optional<std::size_t> claimed;
  } cases[] = {
      {"most bytes left", L{receiving(0, 99, 10, 0, slow), receiving(100, 199, 190, 0, slow)}, 0},
      {"tie: the later range", L{receiving(0, 99, 50, 0, slow), receiving(100, 199, 150, 0, slow)}, 1},
      {"already helped", L{[] {
         auto s = receiving(0, 99, 10, 0, slow);
         s.helped = true;
         return s;
       }(), receiving(100, 199, 190, 0, slow)}, 1},
      {"inactive or finished ranges are not helped", L{{0, 99, 10, false}, receiving(100, 199, 200, 0, slow)},
       std::nullopt},
      {"a range with a backlog is not helped", L{receiving(0, 99, 10, 300000, slow), receiving(100, 199, 190, 0, slow)}, 1},
      {"nor one whose rest comes soon", L{receiving(0, 99, 10, 0, 64 << 20)}, std::nullopt},
      // A connection that brought its first quarter MiB at once and nothing since is slow by now.
      {"a connection stalled since", L{[] {
         auto s = receiving(0, 1048575, 262144, 0, 262144);
         s.flow->since = now - std::chrono::seconds(30);
         return s;
       }()},
       0},
  };
  for (const auto& c : cases) {
    auto list = c.before;
    EXPECT_EQ(claim_help(list, now), c.claimed) << c.name;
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
