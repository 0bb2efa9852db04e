// Several downloads under one speed limit, through the real transfer path against our loopback
// server: each must keep receiving while the others do, and together they must keep to the limit.
#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/driver.h"
#include "http/transfer_engine.h"
#include "runtime/runtime.h"
#include "test_http_server.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct NoRecord : TransferRecordHost {
  std::optional<std::string> apply_first_answer(const std::string&, const ResponseProbe&,
                                                const std::optional<std::string>&) override {
    return std::nullopt;
  }
};

// What each download had received, sampled together.
struct Sample {
  double at;  // seconds since the start
  std::vector<std::uint64_t> received;
};

struct Figures {
  // Per download: the most bytes the others received while it received nothing, and the
  // longest such wait in seconds.
  std::vector<std::uint64_t> starved_bytes;
  std::vector<double> starved_seconds;
  // Over every window of `window` seconds from `settle` on: the least and most the downloads
  // received together, as a share of what the limit allows in a window.
  double low = 0, high = 0;
  double seconds = 0;
};

Figures measure(const std::vector<Sample>& samples, double rate, double window, double settle) {
  Figures f;
  const std::size_t n = samples.front().received.size();
  const auto others = [&](const Sample& s, std::size_t i) {
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) sum += s.received[j];
    return sum;
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t worst_bytes = 0;
    double worst_seconds = 0;
    std::size_t since = 0;  // the sample at which download i last received
    for (std::size_t k = 1; k < samples.size(); ++k) {
      if (samples[k].received[i] != samples[since].received[i]) {
        since = k;
        continue;
      }
      const auto got = others(samples[k], i) - others(samples[since], i);
      if (got == 0) continue;  // nobody received: the machine, not the limiter, stood still
      worst_bytes = std::max(worst_bytes, got);
      worst_seconds = std::max(worst_seconds, samples[k].at - samples[since].at);
    }
    f.starved_bytes.push_back(worst_bytes);
    f.starved_seconds.push_back(worst_seconds);
  }
  const auto total = [&](const Sample& s) {
    std::uint64_t sum = 0;
    for (auto v : s.received) sum += v;
    return static_cast<double>(sum);
  };
  // The bytes a connection receives count once the disk writer has written them, a block at a
  // time (up to a fifth of a second late), so each end of a window is read as the mean of the
  // half second around it.
  const auto around = [&](double at) {
    double sum = 0;
    int count = 0;
    for (const auto& s : samples)
      if (s.at >= at - 0.25 && s.at <= at + 0.25) {
        sum += total(s);
        ++count;
      }
    return sum / count;
  };
  f.low = 1e9;
  f.high = 0;
  for (double from = settle; from + window + 0.25 <= samples.back().at; from += 0.05) {
    const double share = (around(from + window) - around(from)) / (rate * window);
    f.low = std::min(f.low, share);
    f.high = std::max(f.high, share);
  }
  f.seconds = samples.back().at;
  return f;
}

struct Case {
  const char* name;
  int downloads;
  int single_streams;  // of them, from a server that offers no ranges
  std::uint32_t connections;
  std::uint64_t kbps;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A runtime, an engine and a client for downloads into a folder of their own.
class LimitedDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parametrised test's name holds a slash.
    std::string name = test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir = fs::temp_directory_path() / fmt::format("vl-shared-limit-{}-{}", ::getpid(), name);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts download `i` of `url` under the limiter; its live transfer and cancel signal are kept.
  void start(int i, const std::string& url, std::uint32_t connections, std::shared_ptr<SpeedLimiter> limiter) {
    HttpTransfer t;
    t.download_id = "d" + std::to_string(i);
    t.url = url;
    t.request.user_agent = "VelloranTest";
    t.part_path = part_path(i);
    t.connections = connections;
    t.client = client;
    t.limiter = std::move(limiter);
    t.live = std::make_shared<LiveTransfer>();
    t.cancel = std::make_shared<CancelSignal>();
    t.host = &host;
    lives.push_back(t.live);
    cancels.push_back(t.cancel);
    outcomes.push_back(asio::co_spawn(runtime.new_strand(), download_http(std::move(t)), asio::use_future));
  }
  [[nodiscard]] std::string part_path(int i) const { return (dir / fmt::format("f{}.bin.vlpart", i)).string(); }

  Runtime runtime{2, 2};
  std::shared_ptr<TransferEngine> engine = std::make_shared<TransferEngine>();
  std::shared_ptr<HttpClient> client = build_http_client(engine, "", "");
  NoRecord host;
  fs::path dir;
  std::vector<std::shared_ptr<LiveTransfer>> lives;
  std::vector<std::shared_ptr<CancelSignal>> cancels;
  std::vector<std::future<HttpOutcome>> outcomes;
};

class SharedLimit : public LimitedDownloads, public ::testing::WithParamInterface<Case> {};

TEST_P(SharedLimit, EveryDownloadKeepsReceivingAndTheSumKeepsToTheLimit) {
  const Case c = GetParam();
  const double rate = static_cast<double>(c.kbps) * 1024;
  // Long enough for a few five-second windows past the start; the files outlast the run.
  const double run_for = 6.5, window = 5.0, settle = 1.0;
  auto limiter = std::make_shared<SpeedLimiter>(c.kbps);
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(static_cast<std::size_t>(rate * run_for * 2));
  file->options.etag = "\"v1\"";
  server.route("/f.bin", serve_file(file));
  auto stream = std::make_shared<ServedFile>();
  stream->options.body = file->options.body;
  stream->options.ranges = false;
  server.route("/stream.bin", serve_file(stream));

  for (int i = 0; i < c.downloads; ++i)
    start(i, server.url(i < c.downloads - c.single_streams ? "/f.bin" : "/stream.bin"), c.connections, limiter);
  std::vector<Sample> samples;
  const auto start = Clock::now();
  for (;;) {
    Sample s{std::chrono::duration<double>(Clock::now() - start).count(), {}};
    for (auto& l : lives) s.received.push_back(l->received.load());
    samples.push_back(std::move(s));
    if (samples.back().at >= run_for) break;
    std::this_thread::sleep_for(10ms);
  }
  for (auto& cancel : cancels) cancel->cancel();
  for (auto& o : outcomes) EXPECT_EQ(o.get().kind, HttpOutcome::Kind::cancelled);

  const auto f = measure(samples, rate, window, settle);
  for (int i = 0; i < c.downloads; ++i) {
    // While one download waits, the others get at most a second of the limit: its turn comes.
    EXPECT_LE(static_cast<double>(f.starved_bytes[i]), rate * 1.0)
        << c.name << ": download " << i << " stood still for " << f.starved_seconds[i] << " s";
    std::printf("%s: download %d stood still at most %.2f s (others received %.2f s of the limit meanwhile)\n",
                c.name, i, f.starved_seconds[i], static_cast<double>(f.starved_bytes[i]) / rate);
  }
  std::printf("%s: %.0f s windows from %.0f s on received %.1f%% .. %.1f%% of the limit\n", c.name, window, settle,
              f.low * 100, f.high * 100);
  // A limiter never lets through more than the limit; how close a busy machine comes to it is
  // the machine's affair, so only a gross shortfall (a lost share of the budget) fails below.
  EXPECT_LE(f.high, 1.05) << c.name;
  EXPECT_GE(f.low, 0.75) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Downloads, SharedLimit,
                         ::testing::Values(Case{"two downloads of four connections", 2, 0, 4, 300},
                                           Case{"three downloads, one a single stream", 3, 1, 2, 300}),
                         [](const auto& info) { return std::to_string(info.param.downloads) + "Downloads"; });


// Downloads that run to their end under one limit, each file from its own route. Each connection
// of the server sends at `connection_rate`, below what the client takes: a server far ahead of a
// client fills the sockets' buffers with megabytes that an answer cut at its range's end never
// delivers, and what the server counts as sent would be those too.
struct WholeCase {
  const char* name;
  int downloads;
  std::uint32_t connections;
  std::size_t size;
  std::uint64_t kbps;
  std::uint64_t connection_rate;
};

void PrintTo(const WholeCase& c, std::ostream* out) { *out << c.name; }

class SharedLimitToTheEnd : public LimitedDownloads, public ::testing::WithParamInterface<WholeCase> {};

// While a limit is in effect, a connection with nothing left to split does not fetch again a
// range that another one is fetching: under a limit the budget, not the connection, sets the
// pace, and bytes that arrive twice only spend it. The server sends each byte once, give or take
// what a connection had in flight when its range ended.
TEST_P(SharedLimitToTheEnd, EachByteIsSentOnce) {
  const WholeCase c = GetParam();
  auto limiter = std::make_shared<SpeedLimiter>(c.kbps);
  TestHttpServer server;
  std::vector<std::shared_ptr<ServedFile>> files;
  for (int i = 0; i < c.downloads; ++i) {
    auto file = std::make_shared<ServedFile>();
    file->options.body = test_bytes(c.size, static_cast<unsigned>(i + 1));
    file->options.etag = fmt::format("\"v{}\"", i);
    file->options.rate = c.connection_rate;
    const auto path = fmt::format("/f{}.bin", i);
    server.route(path, serve_file(file));
    files.push_back(file);
    start(i, server.url(path), c.connections, limiter);
  }
  for (int i = 0; i < c.downloads; ++i) {
    const auto outcome = outcomes[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(files[static_cast<std::size_t>(i)]->options.body))
        << c.name << ": download " << i;
  }
  // What each connection may have had in flight when its range ended: a quarter of a second.
  const std::uint64_t slack = c.connections * c.connection_rate / 4;
  for (int i = 0; i < c.downloads; ++i) {
    const auto sent = files[static_cast<std::size_t>(i)]->bytes_sent();
    std::printf("%s: the server sent %.1f%% of file %d\n", c.name, 100.0 * static_cast<double>(sent) / c.size, i);
    EXPECT_LE(sent, c.size + slack) << c.name << ": download " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, SharedLimitToTheEnd,
    ::testing::Values(WholeCase{"two downloads of eight connections", 2, 8, 3'900'000, 8192, 256 * 1024}),
    [](const auto& info) { return std::to_string(info.param.downloads) + "Downloads"; });

}  // namespace
