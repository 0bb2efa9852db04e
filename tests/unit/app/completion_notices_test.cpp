// Completions close together make one notice; apart, one each; a steady stream is cut.
#include "app/completion_notices.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace velloran::app {
namespace {

using Clock = CompletionBatch::Clock;

TEST(CompletionNotice, NamesOneCountsSeveral) {
  const std::vector<std::pair<std::vector<std::string>, CompletionNotice>> cases = {
      {{"film.mkv"}, {"Download complete", "film.mkv"}},
      {{"a.iso", "b.iso"}, {"2 downloads complete", "a.iso and b.iso"}},
      {{"a.iso", "b.iso", "c.iso"}, {"3 downloads complete", "a.iso, b.iso and 1 more"}},
  };
  for (const auto& [titles, notice] : cases) EXPECT_EQ(notice_for(titles), notice) << titles.size();
}

// A file that failed the checksum the user gave is told as that, alone or among others, and
// named first.
TEST(CompletionNotice, AFailedChecksumIsNeverToldAsComplete) {
  const std::vector<std::pair<std::vector<Finished>, CompletionNotice>> cases = {
      {{{"archive.zip", true}}, {"Checksum does not match", "archive.zip"}},
      {{{"a.iso", false}, {"b.iso", true}}, {"2 downloads finished, 1 checksum does not match", "b.iso and a.iso"}},
      {{{"a.iso", true}, {"b.iso", false}, {"c.iso", true}},
       {"3 downloads finished, 2 checksums do not match", "a.iso, c.iso and 1 more"}},
      {{{"a.iso", false}, {"b.iso", false}}, {"2 downloads complete", "a.iso and b.iso"}},
  };
  for (const auto& [finished, notice] : cases) EXPECT_EQ(notice_for(finished), notice) << notice.title;
}

// Completions at the given offsets (ms) from a start; the notices as they fall due, each with
// the offset at which it did.
std::vector<std::pair<int, CompletionNotice>> run(const std::vector<int>& at_ms, NoticeTiming timing = {}) {
  CompletionBatch batch(timing);
  const auto t0 = Clock::time_point{} + 1h;
  std::vector<std::pair<int, CompletionNotice>> out;
  std::size_t next = 0;
  // Steps of 10 ms, as a timer that wakes when the batch is due would see them.
  for (int ms = 0; ms <= 60'000 && (next < at_ms.size() || batch.due()); ms += 10) {
    while (next < at_ms.size() && at_ms[next] == ms) {
      (void)batch.add("f" + std::to_string(next), t0 + std::chrono::milliseconds(ms));
      ++next;
    }
    if (auto n = batch.take(t0 + std::chrono::milliseconds(ms))) out.emplace_back(ms, *n);
  }
  return out;
}

TEST(CompletionBatch, ABurstIsOneNoticeAfterAQuietMoment) {
  std::vector<int> burst;
  for (int i = 0; i < 30; ++i) burst.push_back(i * 50);  // thirty within 1.5 s
  const auto notices = run(burst);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, 29 * 50 + 1500);
  EXPECT_EQ(notices[0].second, (CompletionNotice{"30 downloads complete", "f0, f1 and 28 more"}));
}

TEST(CompletionBatch, CompletionsApartAreNoticedEachOnItsOwn) {
  const auto notices = run({0, 4000});
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], (std::pair<int, CompletionNotice>{1500, {"Download complete", "f0"}}));
  EXPECT_EQ(notices[1], (std::pair<int, CompletionNotice>{5500, {"Download complete", "f1"}}));
}

TEST(CompletionBatch, ASteadyStreamIsCutAfterTheLongestWait) {
  // One a second for ten seconds: never quiet for 1.5 s, so a notice comes 6 s after the first.
  std::vector<int> stream;
  for (int i = 0; i < 10; ++i) stream.push_back(i * 1000);
  const auto notices = run(stream);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].first, 6000);
  EXPECT_EQ(notices[0].second.title, "7 downloads complete");  // 0 s to 6 s
  EXPECT_EQ(notices[1].first, 9000 + 1500);  // the rest, once the stream has stopped
  EXPECT_EQ(notices[1].second.title, "3 downloads complete");
}

TEST(CompletionBatch, NothingIsDueBeforeItsTimeNorWithoutACompletion) {
  CompletionBatch batch;
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(batch.due());
  EXPECT_FALSE(batch.take(t0));
  EXPECT_TRUE(batch.add("a", t0));
  EXPECT_FALSE(batch.add("b", t0 + 100ms)) << "a second completion joins the batch";
  EXPECT_EQ(batch.due(), t0 + 1600ms);
  EXPECT_FALSE(batch.take(t0 + 1599ms));
  EXPECT_TRUE(batch.take(t0 + 1600ms));
  EXPECT_FALSE(batch.due());
}

}  // namespace
}  // namespace velloran::app
