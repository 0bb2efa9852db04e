// What the rows of downloads sharing one speed limit show, tick after tick: each keeps a speed
// near its share, a time left and its connections, instead of figures that come and go.
#include <algorithm>

#include "manager_fixture.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

class SharedLimitRows : public ManagerFixture {
 protected:
  void tick(TickState& state) { run(run_tick(manager, state)); }
};

}  // namespace

TEST_F(SharedLimitRows, EachRowKeepsSteadyFigures) {
  constexpr std::uint64_t kbps = 300;
  constexpr double share = kbps * 1024 / 2.0;
  serve("/a.bin", 4 << 20, 1);
  serve("/b.bin", 4 << 20, 2);
  start_manager([](Settings& s) { s.speedLimitKbps = kbps; });
  const auto a = add("/a.bin", [](AddRequest& r) { r.connections = 4; });
  const auto b = add("/b.bin", [](AddRequest& r) { r.connections = 4; });
  ASSERT_TRUE(wait_status(a.id, DownloadStatus::Downloading));
  ASSERT_TRUE(wait_status(b.id, DownloadStatus::Downloading));
  // The loop's own pace; the figures of the first two seconds (connections opening, the
  // bucket's first burst) are not judged.
  TickState state;
  const auto start = std::chrono::steady_clock::now();
  struct Row {
    double low = 1e18, high = 0;
    int without_eta = 0, without_connections = 0, ticks = 0;
  };
  std::map<std::string, Row> rows;
  double sum_low = 1e18, sum_high = 0;  // the rows' speeds together, as the sidebar adds them
  while (std::chrono::steady_clock::now() - start < 6s) {
    const auto before = std::chrono::steady_clock::now();
    tick(state);
    if (before - start >= 2s) {
      nlohmann::json last;
      {
        std::lock_guard lock(events_mutex);
        ASSERT_FALSE(ticks.empty());
        last = ticks.back();
      }
      double sum = 0;
      for (const auto& item : last) sum += static_cast<double>(item["speed"].get<std::uint64_t>());
      sum_low = std::min(sum_low, sum);
      sum_high = std::max(sum_high, sum);
      for (const auto& item : last) {
        auto& row = rows[item["id"].get<std::string>()];
        const auto speed = static_cast<double>(item["speed"].get<std::uint64_t>());
        row.low = std::min(row.low, speed);
        row.high = std::max(row.high, speed);
        row.without_eta += item["eta"].is_null();
        row.without_connections += item["connections"].get<std::uint32_t>() == 0;
        ++row.ticks;
      }
    }
    std::this_thread::sleep_until(before + 500ms);
  }
  pause_download(*manager, a.id);
  pause_download(*manager, b.id);
  EXPECT_TRUE(wait_no_jobs());
  ASSERT_EQ(rows.size(), 2u);
  std::printf("together: %.0f%% .. %.0f%% of the limit\n", sum_low / (2 * share) * 100, sum_high / (2 * share) * 100);
  for (const auto& [id, row] : rows) {
    std::printf("row %s: %d ticks, speed %.0f%% .. %.0f%% of its share\n", id.c_str(), row.ticks,
                row.low / share * 100, row.high / share * 100);
    EXPECT_EQ(row.without_eta, 0) << id;
    EXPECT_EQ(row.without_connections, 0) << id;
    EXPECT_GE(row.low, share * 0.6) << id;
    EXPECT_LE(row.high, share * 1.4) << id;
  }
}
