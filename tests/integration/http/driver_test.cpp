// Whole transfers against our fault-injecting server: fresh and resumed, segmented and single
// stream, and the answers real servers give when things go wrong.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/disk_writer.h"
#include "http/driver.h"
#include "http/transfer_engine.h"
#include "log/log.h"
#include "manager/manager.h"
#include "runtime/runtime.h"
#include "test_http_server.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

struct RecordingHost : TransferRecordHost {
  std::mutex mutex;
  std::vector<ResponseProbe> probes;
  std::vector<std::string> notices;
  std::optional<std::string> rename_to;
  // Each restart of the ranges, with the part file's length at that moment (when `part` is set).
  struct Restart {
    std::vector<Segment> ranges;
    std::optional<std::uint64_t> part_length;
  };
  std::vector<Restart> restarts;
  std::string part;
  // What a restart of the ranges answers: why they could not be written, or nothing.
  std::optional<std::string> restart_refused;
  std::optional<std::string> restart_ranges(const std::string&, const std::vector<Segment>& ranges) override {
    std::lock_guard lock(mutex);
    std::error_code ec;
    std::optional<std::uint64_t> length;
    if (!part.empty() && std::filesystem::exists(part, ec)) length = std::filesystem::file_size(part, ec);
    restarts.push_back({ranges, length});
    return restart_refused;
  }
  std::optional<std::string> apply_first_answer(const std::string&, const ResponseProbe& probe,
                                                const std::optional<std::string>& notice) override {
    std::lock_guard lock(mutex);
    probes.push_back(probe);
    if (notice) notices.push_back(*notice);
    return rename_to;
  }
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vl-driver-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A resume of a file of `size` bytes (ETag "v1") on two stored ranges, each half written, its
  // part file full of 'x'.
  static void stored_halfway(HttpTransfer& t, std::uint64_t size) {
    { std::ofstream(t.part_path, std::ios::binary) << std::string(size, 'x'); }
    t.segments = {{0, MiB - 1, MiB / 2}, {MiB, size - 1, 2 * MiB}};
    t.total = size;
    t.etag = "\"v1\"";
  }

  // A transfer in three connections of `file`, served at /f, its part file the one the host's
  // range restarts work on.
  HttpTransfer restartable(TestHttpServer& server, const std::shared_ptr<ServedFile>& file) {
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 3);
    host.part = t.part_path;
    return t;
  }

  HttpTransfer transfer(const std::string& url, std::uint32_t connections = 4) {
    HttpTransfer t;
    t.download_id = "d1";
    t.url = url;
    t.request.user_agent = "VelloranTest";
    t.part_path = (dir / "file.bin.vlpart").string();
    t.connections = connections;
    t.client = client;
    t.limiter = limiter;
    t.live = std::make_shared<LiveTransfer>();
    t.cancel = std::make_shared<CancelSignal>();
    t.host = &host;
    t.timing.stall = 400ms;
    t.timing.retry_base = 10ms;
    t.timing.retry_max = 50ms;
    return t;
  }

  // Runs a transfer while checking, every few milliseconds, that done never passes total. With
  // `give_up`, a transfer still running after that long is cancelled (a loop that never ends).
  HttpOutcome run(HttpTransfer t, std::optional<std::chrono::milliseconds> give_up = std::nullopt) {
    auto live = t.live;
    auto cancel = t.cancel;
    std::atomic<bool> running{true};
    const auto started = std::chrono::steady_clock::now();
    std::thread watcher([&] {
      while (running) {
        if (give_up && std::chrono::steady_clock::now() - started > *give_up) cancel->cancel();
        const auto total = live->total.load();
        const auto done = live->downloaded.load();
        if (total != 0) {
          EXPECT_LE(done, total);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    auto outcome = asio::co_spawn(runtime.new_strand(), download_http(std::move(t)), asio::use_future).get();
    running = false;
    watcher.join();
    return outcome;
  }

  static std::shared_ptr<ServedFile> file_of(std::size_t size, unsigned seed = 1) {
    auto f = std::make_shared<ServedFile>();
    f->options.body = test_bytes(size, seed);
    f->options.etag = "\"v" + std::to_string(seed) + "\"";
    return f;
  }

  static std::uint64_t file_size(const std::string& path) { return fs::file_size(path); }

  Runtime runtime{2, 2};
  std::shared_ptr<TransferEngine> engine = std::make_shared<TransferEngine>();
  std::shared_ptr<HttpClient> client = build_http_client(engine, "", "");
  std::shared_ptr<SpeedLimiter> limiter = std::make_shared<SpeedLimiter>(0);
  RecordingHost host;
  fs::path dir;
};

// Serves `file`, its options changed by `later` before every answer but the first (from which
// the transfer is planned).
Handler changed_after_first(std::shared_ptr<ServedFile> file, std::function<void(FileOptions&)> later) {
  return [file, later = std::move(later), first = std::make_shared<std::atomic<bool>>(true)](const ServerRequest& r,
                                                                                              Connection& conn) {
    if (!first->exchange(false)) {
      std::lock_guard lock(file->mutex);
      later(file->options);
    }
    serve_file(file)(r, conn);
  };
}

int range_requests(const TestHttpServer& server) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.header("range").has_value();
  return n;
}

}  // namespace

TEST_F(DriverTest, FreshSegmentedDownload) {
  TestHttpServer server;
  auto file = file_of(8 * MiB + 12345);
  server.route("/f.bin", serve_file(file));
  auto t = transfer(server.url("/f.bin"), 4);
  auto live = t.live;
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(outcome.bytes, file->options.body.size());
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  EXPECT_EQ(live->downloaded.load(), file->options.body.size());
  EXPECT_TRUE(live->resumable);
  EXPECT_EQ(live->connections.load(), 0u);
  EXPECT_EQ(live->file(), nullptr);
  const auto requests = server.requests();
  // The first request asks for the first MiB only: an open one would be cut where the next range
  // starts, with whatever the server had sent past it.
  EXPECT_EQ(requests.at(0).header("range"), "bytes=0-1048575");
  EXPECT_EQ(requests.at(0).header("if-range"), std::nullopt);
  EXPECT_GE(range_requests(server), 4);
  ASSERT_EQ(host.probes.size(), 1u);
  EXPECT_EQ(host.probes[0].total, file->options.body.size());
  EXPECT_EQ(host.probes[0].etag, "\"v1\"");
}

TEST_F(DriverTest, PartFileHasFullSizeBeforeBytesArrive) {
  TestHttpServer server;
  auto file = file_of(4 * MiB);
  file->options.rate = 512 * 1024;
  server.route("/f.bin", serve_file(file));
  auto t = transfer(server.url("/f.bin"), 2);
  const auto part = t.part_path;
  auto live = t.live;
  auto cancel = t.cancel;
  std::thread observer([&] {
    while (!live->file()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(file_size(part), 4 * MiB);
    cancel->cancel();
  });
  const auto outcome = run(std::move(t));
  observer.join();
  EXPECT_EQ(outcome.kind, HttpOutcome::Kind::cancelled);
  // The bytes stay for a later resume.
  EXPECT_TRUE(fs::exists(part));
}

TEST_F(DriverTest, SingleStreamCases) {
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> setup;
    HttpOutcome::Kind kind;
    std::string error;
    std::uint64_t total_after;
  } cases[] = {
      {"no ranges", [](FileOptions& o) { o.ranges = false; }, HttpOutcome::Kind::done, "", 2000},
      {"no length: total becomes what arrived", [](FileOptions& o) { o.ranges = false; o.send_length = false; },
       HttpOutcome::Kind::done, "", 2000},
      {"closed early", [](FileOptions& o) { o.ranges = false; o.close_after = 1000; }, HttpOutcome::Kind::failed,
       "Connection closed early (1000 of 2000 bytes)", 2000},
      {"chunked", [](FileOptions& o) { o.ranges = false; o.framing = Framing::chunked; }, HttpOutcome::Kind::done, "",
       2000},
      // A clean close is no end of a chunked body: only its last chunk is.
      {"chunked, closed before its last chunk",
       [](FileOptions& o) {
         o.ranges = false;
         o.framing = Framing::chunked;
         o.close_after = 1000;
       },
       HttpOutcome::Kind::failed, "Connection closed early, before the end of the body (1000 bytes)", 0},
      {"framed by the close", [](FileOptions& o) { o.ranges = false; o.framing = Framing::close; },
       HttpOutcome::Kind::done, "", 2000},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(2000);
    c.setup(file->options);
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"));
    auto live = t.live;
    const auto outcome = run(std::move(t));
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(live->total.load(), c.total_after) << c.name;
    EXPECT_FALSE(live->resumable) << c.name;
    // A cut body is a dropped connection: the job tries again.
    if (c.kind == HttpOutcome::Kind::failed) {
      EXPECT_EQ(outcome.failure, http_failure::network) << c.name;
    }
    if (c.kind == HttpOutcome::Kind::done) {
      EXPECT_EQ(outcome.bytes, 2000u) << c.name;
      EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
    }
  }
}

TEST_F(DriverTest, FirstAnswerStatuses) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {401, "Access denied by the server (403). The link may need a login or has expired."},
      {403, "Access denied by the server (403). The link may need a login or has expired."},
      {404, "File not found on the server (404)."},
      {410, "File not found on the server (404)."},
      {416, "The server rejected the resume position (416)."},
      {500, "Server answered 500"},
  };
  TestHttpServer server;
  for (const auto& c : cases) {
    auto file = file_of(10);
    file->options.status = c.status;
    server.route("/s" + std::to_string(c.status), serve_file(file));
    const auto outcome = run(transfer(server.url("/s" + std::to_string(c.status))));
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.status;
    EXPECT_EQ(outcome.error, c.error) << c.status;
  }
}

// Faults on one of the parallel connections. Connection 1 carries the first request (and worker
// 0); connection 2 is worker 1's.
TEST_F(DriverTest, FaultsOnAWorkerConnection) {
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> setup;
    HttpOutcome::Kind kind;
    std::string error;
    std::uint32_t retired;
  } cases[] = {
      {"410 is final", [](FileOptions& o) { o.status_on_connection = {{2, 410}}; }, HttpOutcome::Kind::failed,
       "File not found on the server (404).", 0},
      {"401 is final", [](FileOptions& o) { o.status_on_connection = {{2, 401}}; }, HttpOutcome::Kind::failed,
       "Access denied by the server (403). The link may need a login or has expired.", 0},
      {"403 is final", [](FileOptions& o) { o.status_on_connection = {{2, 403}}; }, HttpOutcome::Kind::failed,
       "Server answered 403. The link may have expired.", 0},
      {"503 retires the connection", [](FileOptions& o) { o.status_on_connection = {{2, 503}}; },
       HttpOutcome::Kind::done, "", 1},
      {"429 retires the connection", [](FileOptions& o) { o.status_on_connection = {{2, 429}}; },
       HttpOutcome::Kind::done, "", 1},
      {"408 is retried", [](FileOptions& o) { o.status_on_connection = {{2, 408}}; }, HttpOutcome::Kind::done, "", 0},
      {"stall is re-requested",
       [](FileOptions& o) {
         o.stall_after = 100000;
         o.stall_for = 3s;
         o.stall_connections = {2};
       },
       HttpOutcome::Kind::done, "", 0},
      {"early close is re-requested",
       [](FileOptions& o) {
         o.close_after = 300000;
       },
       HttpOutcome::Kind::done, "", 0},
      // Bytes that start after the asked position cannot be placed: the file is taken whole.
      {"a late start is no changed file", [](FileOptions& o) { o.range_shift = 7; }, HttpOutcome::Kind::done, "", 0},
      {"wrong total is a changed file", [](FileOptions& o) { o.range_total = "999"; }, HttpOutcome::Kind::failed,
       file_changed_text, 0},
      {"unknown total is checked for its start only", [](FileOptions& o) { o.range_total = "*"; },
       HttpOutcome::Kind::done, "", 0},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(3 * MiB);
    file->options.rate = 4 * MiB;
    const bool only_later = std::string(c.name).find("total") != std::string::npos;
    if (!only_later) c.setup(file->options);
    // Faults about the total start after the first answer, which the transfer is planned from.
    server.route("/f", [file, only_later, setup = c.setup, first = std::make_shared<std::atomic<bool>>(true)](
                           const ServerRequest& r, Connection& conn) {
      if (only_later && !first->exchange(false)) {
        std::lock_guard lock(file->mutex);
        setup(file->options);
      }
      serve_file(file)(r, conn);
    });
    auto t = transfer(server.url("/f"), 2);
    auto live = t.live;
    const auto outcome = run(std::move(t));
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.error;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(live->retired.load(), c.retired) << c.name;

    if (c.kind == HttpOutcome::Kind::done) {
      EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
    }
  }
}

// Servers that offer ranges and then do not honour them: every range answered 200 with the
// whole file, or 206 without a Content-Range holding the file's first bytes. Nothing they send
// for a range is written at the range's place; the transfer goes on as one stream from the
// start and ends with the server's file, within seconds.
TEST_F(DriverTest, RangesTheServerDoesNotHonourEndInOneStream) {
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> later;  // switched on once the first answer is out
  } cases[] = {
      {"200 to every range", [](FileOptions& o) { o.ignore_range = true; }},
      {"206 without Content-Range", [](FileOptions& o) { o.partial_without_range = true; }},
      // Answers that cannot be placed, again and again: the host's ranges are not trusted.
      {"206 bodies 64 KiB longer than their range", [](FileOptions& o) { o.range_body_extra = 64 * 1024; }},
      {"206 lengths 1000 bytes short of their range", [](FileOptions& o) { o.range_body_extra = -1000; }},
      {"a span whose length wraps around to 0",
       [](FileOptions& o) { o.content_range = "bytes 0-18446744073709551615/*"; }},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(16 * MiB);
    server.route("/f", changed_after_first(file, c.later));
    auto t = transfer(server.url("/f"), 8);
    t.timing = WorkerTiming{};  // the real waits: a fallback must not sit through retries
    auto live = t.live;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(std::move(t));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    if (outcome.kind != HttpOutcome::Kind::done) continue;
    EXPECT_EQ(outcome.bytes, 16 * MiB) << c.name;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
    EXPECT_LT(elapsed, 8s) << c.name;
    EXPECT_TRUE(live->ranges_refused) << c.name;
    EXPECT_EQ(live->downloaded.load(), 16 * MiB) << c.name;
  }
}

// A server that encodes every answer, although identity was asked for: its ranges name spans of
// the file while their bodies hold the coding's bytes (chunked, or with the compressed length,
// or with the coding named on a second header line). None of them is written; the file is the
// server's one plain answer, saved as it is sent, as a server without ranges that encodes is. A
// coding sent as a transfer coding is no more the file's bytes: its ranges are not written
// either, and the plain answer is the file.
TEST_F(DriverTest, EncodedRangesAreNeverWritten) {
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> setup;
    bool saved_encoded;  // the file is the gzip of the body, as the plain answer sends it
  } cases[] = {
      {"chunked gzip ranges", [](FileOptions& o) { o.framing = Framing::chunked; }, true},
      {"gzip ranges with the compressed length", [](FileOptions&) {}, true},
      {"chunked gzip ranges, the coding on a second line",
       [](FileOptions& o) {
         o.framing = Framing::chunked;
         o.encoding_on_second_line = true;
       },
       true},
      {"no ranges, chunked gzip",
       [](FileOptions& o) {
         o.ranges = false;
         o.framing = Framing::chunked;
       },
       true},
      {"ranges in a gzip transfer coding",
       [](FileOptions& o) {
         o.content_encoding.reset();
         o.range_transfer_coding = "gzip";
       },
       false},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(4 * MiB);
    file->options.content_encoding = "gzip";
    c.setup(file->options);
    const bool ranges = file->options.ranges;
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 4);
    t.timing = WorkerTiming{};
    auto live = t.live;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(std::move(t));
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    if (outcome.kind != HttpOutcome::Kind::done) continue;
    const auto sent = c.saved_encoded ? gzip(file->options.body) : file->options.body;
    EXPECT_EQ(outcome.bytes, sent.size()) << c.name;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(sent)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.name;
    // The plain answer is the last one asked for; a server that encodes its ranges is worth one
    // connection.
    const auto requests = server.requests();
    if (ranges) {
      EXPECT_EQ(requests.back().header("range"), std::nullopt) << c.name;
      EXPECT_TRUE(live->ranges_refused) << c.name;
    } else {
      EXPECT_EQ(requests.size(), 1u) << c.name;
    }
  }
}

// A whole answer in a transfer coding other than chunked holds the coding's bytes, not the
// file's, and no length of the file: it is never saved as the file.
TEST_F(DriverTest, WholeAnswerInATransferCodingIsNotTheFile) {
  TestHttpServer server;
  const auto body = test_bytes(MiB, 3);
  server.route("/f", [&](const ServerRequest&, Connection& c) {
    const auto coded = gzip(body);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", coded.size());
    if (c.send_head(200, {{"Transfer-Encoding", "gzip, chunked"}})) c.send(line + coded + "\r\n0\r\n\r\n");
  });
  const auto outcome = run(transfer(server.url("/f"), 2));
  EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed);
  EXPECT_EQ(outcome.error, transfer_coded_text);
  EXPECT_FALSE(is_final(outcome.failure));
}

// On one stream too: a resume answered with a range of no size is asked again from byte 0, and
// that answer is a gzip-coded range of the whole file. Its coded bytes are not the file's; the
// plain answer is saved as it is sent.
TEST_F(DriverTest, AnEncodedRangeFromTheStartIsNotTakenForTheFile) {
  const std::string body = test_bytes(2 * MiB, 5);
  const std::string coded = gzip(body);
  const auto size = std::to_string(body.size());
  TestHttpServer server;  // ends its answers before the bytes they send go
  server.route("/f", [&](const ServerRequest& r, Connection& c) {
    const auto range = r.header("range");
    if (!range) {
      if (c.send_head(200, {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(coded.size())}}))
        c.send(coded);
    } else if (range->starts_with("bytes=0-")) {
      if (c.send_head(206, {{"Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" + size},
                            {"Content-Encoding", "gzip"},
                            {"Content-Length", std::to_string(coded.size())}}))
        c.send(coded);
    } else {
      const std::size_t from = std::stoull(range->substr(6));
      const auto rest = std::string_view(body).substr(from);
      if (c.send_head(206, {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/*"},
                            {"Content-Length", std::to_string(rest.size())}}))
        c.send(rest);
    }
  });
  auto t = transfer(server.url("/f"), 2);
  { std::ofstream(t.part_path, std::ios::binary) << std::string(body.size(), 'x'); }
  t.segments = {{0, body.size() - 1, MiB}};
  t.total = body.size();
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(coded));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("range"), "bytes=0-1048575");
  EXPECT_EQ(requests[2].header("range"), std::nullopt);
}

// A server whose ranges give no size, answering every range with a span whose length wraps
// around to 0 ("bytes 0-18446744073709551615/*", no body): no piece of it can be placed, so the
// file is its plain answer, in a handful of requests rather than thousands a second.
TEST_F(DriverTest, PiecesThatCannotBePlacedEndInOneStream) {
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> setup;
  } cases[] = {
      {"a span that wraps", [](FileOptions& o) { o.content_range = "bytes 0-18446744073709551615/*"; }},
      {"a span with a length 1000 bytes short", [](FileOptions& o) {
         o.range_total = "*";
         o.range_body_extra = -1000;
       }},
      {"chunked gzip pieces", [](FileOptions& o) {
         o.range_total = "*";
         o.framing = Framing::chunked;
         o.content_encoding = "gzip";
       }},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(2 * MiB);
    c.setup(file->options);
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 4);
    const auto outcome = run(std::move(t), 20s);
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    if (outcome.kind != HttpOutcome::Kind::done) continue;
    const auto expected = file->options.content_encoding ? gzip(file->options.body) : file->options.body;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(expected)) << c.name;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests.back().header("range"), std::nullopt) << c.name;
  }
}

// A 416 is read by the size its Content-Range names: "*/0" is an empty file (as RFC 9110 has a
// server answer a range of one), and on a resume another size than the stored one is a file that
// changed while paused: the stored ranges go and it is fetched again from the start. A 416 that
// says nothing else keeps its sentence (the statuses above).
TEST_F(DriverTest, RefusalsAreReadByTheSizeTheyName) {
  // An empty file, fresh and on a resume.
  for (const bool resumed : {false, true}) {
    TestHttpServer server;
    auto file = file_of(0);
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 4);
    if (resumed) {
      { std::ofstream(t.part_path, std::ios::binary) << std::string(3 * MiB, 'x'); }
      t.segments = {{0, 3 * MiB - 1, MiB}};
      t.total = 3 * MiB;
    }
    auto live = t.live;
    const auto outcome = run(std::move(t));
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << resumed << ": " << outcome.error;
    if (outcome.kind != HttpOutcome::Kind::done) continue;
    EXPECT_EQ(outcome.bytes, 0u) << resumed;
    EXPECT_EQ(file_size(outcome.part_path), 0u) << resumed;
    EXPECT_EQ(live->total.load(), 0u) << resumed;
    ASSERT_FALSE(host.probes.empty()) << resumed;
    EXPECT_EQ(host.probes.back().total, 0u) << resumed;
    EXPECT_EQ(server.requests().size(), 1u) << resumed;
  }
  // During a run, ranges refused with another size than the first answer's: the file changed,
  // which the dispatch answers by dropping the stored ranges.
  {
    TestHttpServer server;
    auto file = file_of(3 * MiB);
    server.route("/f", [file, count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& c) {
      if (++*count > 1) {
        c.send_head(416, {{"Content-Range", "bytes */1000"}, {"Content-Length", "0"}});
        return;
      }
      serve_file(file)(r, c);
    });
    const auto outcome = run(transfer(server.url("/f"), 3));
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, file_changed_text);
    EXPECT_EQ(outcome.failure, http_failure::file_changed);
  }
  // A file that shrank from 64 MiB to 1 MiB while paused, on a server without validators.
  {
    host.notices.clear();
    TestHttpServer server;
    auto file = file_of(MiB);
    file->options.etag.reset();
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 4);
    { std::ofstream(t.part_path, std::ios::binary) << std::string(MiB, 'x'); }
    t.segments = {{0, 32 * MiB - 1, 32 * MiB}, {32 * MiB, 64 * MiB - 1, 40 * MiB}};
    t.total = 64 * MiB;
    const auto outcome = run(std::move(t));
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "bytes=" + std::to_string(40 * MiB) + "-" + std::to_string(64 * MiB - 1));
    EXPECT_EQ(requests[1].header("range"), "bytes=0-1048575");
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_EQ(host.notices[0], file_changed_notice);
  }
}

// "Only the span the answer names is written" where no Content-Length says how long the body
// is: range answers name a quarter MiB of what was asked and carry 64 KiB of zeros after it,
// chunked or up to the close. The zeros are never written; the rest of each range is asked on.
TEST_F(DriverTest, OnlyTheNamedSpanOfABodyWithoutLengthIsWritten) {
  for (const auto framing : {Framing::chunked, Framing::close}) {
    TestHttpServer server;
    auto file = file_of(3 * MiB);
    file->options.framing = framing;
    file->options.range_answer_max = 256 * 1024;
    file->options.range_body_extra = 64 * 1024;
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 3);
    auto live = t.live;
    const auto outcome = run(std::move(t));
    const auto name = framing == Framing::chunked ? "chunked" : "close";
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << name << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << name;
    EXPECT_EQ(live->downloaded.load(), 3 * MiB) << name;
    // An answer that names less than asked is lawful: the host keeps its ranges.
    EXPECT_FALSE(live->ranges_refused) << name;
  }
}

// The first answer of a resume is a 206 without a Content-Range: its bytes are not taken for
// the rest of the file; the file is asked for again whole.
TEST_F(DriverTest, ResumeAnsweredWithoutContentRangeStartsOver) {
  TestHttpServer server;
  auto file = file_of(3 * MiB);
  file->options.partial_without_range = true;
  server.route("/f", serve_file(file));
  auto t = transfer(server.url("/f"), 2);
  { std::ofstream(t.part_path, std::ios::binary) << std::string(3 * MiB, 'x'); }
  t.segments = {{0, 3 * MiB - 1, MiB}};
  t.total = 3 * MiB;
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), std::nullopt);
}

// A file replaced on a server that names it only by its date and answers ranges whatever
// If-Range says: a resume sees the new date and starts over; a change during a run is seen in
// the next range answer, whose bytes are not written: the transfer goes on as one stream of the
// new version, so the file is wholly the new one.
TEST_F(DriverTest, FileReplacedOnAServerThatIgnoresIfRange) {
  const std::string old_date = "Mon, 01 Dec 2025 10:00:00 GMT";
  const std::string new_date = "Tue, 02 Dec 2025 10:00:00 GMT";
  auto served = [&](unsigned seed, const std::string& date) {
    auto f = file_of(6 * MiB, seed);
    f->options.etag.reset();
    f->options.last_modified = date;
    f->options.honour_if_range = false;
    return f;
  };

  // Between runs.
  {
    TestHttpServer server;
    auto file = served(2, new_date);
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 3);
    { std::ofstream(t.part_path, std::ios::binary) << test_bytes(6 * MiB, 1); }
    t.segments = {{0, 2 * MiB - 1, 2 * MiB}, {2 * MiB, 4 * MiB - 1, 3 * MiB}, {4 * MiB, 6 * MiB - 1, 4 * MiB}};
    t.total = 6 * MiB;
    t.last_modified = old_date;
    log::ScopedCapture capture;
    const auto outcome = run(std::move(t));
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
    EXPECT_EQ(server.requests().at(0).header("if-range"), old_date);
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_NE(host.notices[0].find("changed on the server"), std::string::npos) << host.notices[0];
  }
  // The same dates, or no date on one side, keep the progress.
  for (const auto& stored : {std::optional<std::string>(old_date), std::optional<std::string>()}) {
    TestHttpServer server;
    auto file = served(1, old_date);
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 2);
    { std::ofstream(t.part_path, std::ios::binary) << file->options.body.substr(0, 3 * MiB) << std::string(3 * MiB, 'x'); }
    t.segments = {{0, 3 * MiB - 1, 3 * MiB}, {3 * MiB, 6 * MiB - 1, 3 * MiB}};
    t.total = 6 * MiB;
    t.last_modified = stored;
    const auto outcome = run(std::move(t));
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=" + std::to_string(3 * MiB) + "-" + std::to_string(6 * MiB - 1));
  }
  // During a run: the first answer and the first range are the old file, later ranges the new.
  for (const bool by_etag : {false, true}) {
    TestHttpServer server;
    auto file = served(1, old_date);
    if (by_etag) file->options.etag = "\"a\"";
    server.route("/f", [file, by_etag, new_date, count = std::make_shared<std::atomic<int>>(0)](
                           const ServerRequest& r, Connection& conn) {
      if (++*count == 3) {
        std::lock_guard lock(file->mutex);
        file->options.body = test_bytes(6 * MiB, 2);
        if (by_etag) file->options.etag = "\"b\"";
        else file->options.last_modified = new_date;
      }
      serve_file(file)(r, conn);
    });
    auto t = transfer(server.url("/f"), 3);
    auto live = t.live;
    const auto outcome = run(std::move(t));
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << by_etag << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(test_bytes(6 * MiB, 2))) << by_etag;
    // The server does honour ranges: the host keeps its connections.
    EXPECT_FALSE(live->ranges_refused) << by_etag;
    // The record now names the version the file holds.
    ASSERT_FALSE(host.probes.empty());
    if (by_etag) EXPECT_EQ(host.probes.back().etag, "\"b\"");
    else EXPECT_EQ(host.probes.back().last_modified, new_date);
  }
}

// Answers no transfer can take: two different lengths, and a length no disk holds (which no
// retry changes). Neither leaves a part file behind.
TEST_F(DriverTest, AnswersWithLengthsThatCannotBeTrue) {
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> setup;
    std::string error;
    bool final;
  } cases[] = {
      {"two lengths, no ranges", [](FileOptions& o) { o.ranges = false; o.second_length = "999"; },
       "The server sent a malformed answer (two different lengths)", false},
      {"two lengths, a range", [](FileOptions& o) { o.second_length = "999"; },
       "The server sent a malformed answer (two different lengths)", false},
      {"2^63 bytes in ranges", [](FileOptions& o) { o.range_total = "9223372036854775808"; },
       "The server announced an impossible size (9223372036854775808 bytes)", true},
      {"2^63 bytes in one stream", [](FileOptions& o) { o.ranges = false; o.length_value = "9223372036854775808"; },
       "The server announced an impossible size (9223372036854775808 bytes)", true},
      {"2^64 - 1 bytes in ranges", [](FileOptions& o) { o.range_total = "18446744073709551615"; },
       "The server announced an impossible size (18446744073709551615 bytes)", true},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(2 * MiB);
    c.setup(file->options);
    server.route("/f", serve_file(file));
    auto t = transfer(server.url("/f"), 2);
    const auto part = t.part_path;
    const auto outcome = run(std::move(t));
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(is_final(outcome.failure), c.final) << c.name;
    EXPECT_FALSE(fs::exists(part)) << c.name;
  }
}

TEST_F(DriverTest, ResumeKeepsProgressWhenTheFileIsTheSame) {
  TestHttpServer server;
  auto file = file_of(6 * MiB);
  file->options.rate = 8 * MiB;
  server.route("/f", serve_file(file));
  auto first = transfer(server.url("/f"), 3);
  auto live = first.live;
  auto cancel = first.cancel;
  std::thread stopper([&] {
    while (live->downloaded.load() < 2 * MiB) std::this_thread::sleep_for(1ms);
    cancel->cancel();
  });
  ASSERT_EQ(run(std::move(first)).kind, HttpOutcome::Kind::cancelled);
  stopper.join();
  const auto stored = live->segment_snapshot();
  const auto present = bytes_present(stored);
  ASSERT_GT(present, 0u);
  ASSERT_LT(present, 6 * MiB);

  {
    std::lock_guard lock(file->mutex);  // handlers of the first run may still be finishing
    file->options.rate = 0;
  }
  const auto before = server.requests().size();
  auto second = transfer(server.url("/f"), 3);
  second.segments = stored;
  second.total = 6 * MiB;
  second.etag = "\"v1\"";
  auto live2 = second.live;
  const auto outcome = run(std::move(second));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  const auto resumed = server.requests().at(before);
  // The resume asks for the rest of the first range that has bytes left.
  std::string first_left;
  for (const auto& s : stored)
    if (s.pos <= s.end) {
      first_left = std::to_string(s.pos) + "-" + std::to_string(s.end);
      break;
    }
  EXPECT_EQ(resumed.header("range"), "bytes=" + first_left);
  EXPECT_EQ(resumed.header("if-range"), "\"v1\"");
}

TEST_F(DriverTest, ResumeOfAChangedFileStartsOver) {
  TestHttpServer server;
  auto file = file_of(3 * MiB, 2);
  file->options.etag = "\"new\"";
  server.route("/f", serve_file(file));
  // A part file from an older version of the file, half done.
  auto t = transfer(server.url("/f"), 2);
  {
    std::ofstream(t.part_path, std::ios::binary) << test_bytes(3 * MiB, 1);
  }
  t.segments = {{0, 1572863, 1000000}, {1572864, 3145727, 1572864}};
  t.total = 3 * MiB;
  t.etag = "\"old\"";
  log::ScopedCapture capture;
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  EXPECT_EQ(server.requests().at(0).header("if-range"), "\"old\"");
  bool warned = false;
  for (const auto& line : capture.lines())
    warned = warned || line.text.find("resume validation failed (status 200, total 3145728 vs 3145728)") !=
                           std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(DriverTest, ResumeWithEverythingDoneFinishesAtOnce) {
  TestHttpServer server;
  auto file = file_of(2 * MiB);
  server.route("/f", serve_file(file));
  auto t = transfer(server.url("/f"), 2);
  {
    std::ofstream(t.part_path, std::ios::binary) << file->options.body;
  }
  t.segments = {{0, MiB - 1, MiB}, {MiB, 2 * MiB - 1, 2 * MiB}};
  t.total = 2 * MiB;
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(outcome.bytes, 2 * MiB);
  EXPECT_EQ(server.requests().at(0).header("range"), "bytes=0-1048575");
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
}

// A resume whose partial answer has no total cannot run in segments; it starts over from 0 in
// one stream instead of failing the same way on every retry.
TEST_F(DriverTest, PartialAnswerWithoutTotalRestartsFromZero) {
  TestHttpServer server;
  auto file = file_of(3 * MiB);
  file->options.range_total = "*";
  server.route("/f", serve_file(file));
  auto t = transfer(server.url("/f"), 2);
  { std::ofstream(t.part_path, std::ios::binary) << std::string(3 * MiB, 'x'); }
  t.segments = {{0, 3 * MiB - 1, MiB}};
  t.total = 3 * MiB;
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  // Each answer of a server that names no size may be a piece of the file: the end is found by
  // asking on, here answered 416. The first piece is as long as asked, so the second is asked
  // without an end: its length is the server's own, and the next piece is asked as long.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("range"), "bytes=0-1048575");
  EXPECT_EQ(requests[2].header("range"), "bytes=1048576-");
  EXPECT_EQ(requests[3].header("range"), "bytes=3145728-5242879");
}

// A resume answered 206 with a Content-Range that does not parse is asked again from 0; the
// whole answer's length is the size, not the partial answer's.
TEST_F(DriverTest, PartialAnswerWithUnreadableRangeTakesTheTotalFromTheWholeAnswer) {
  TestHttpServer server;
  auto file = file_of(3 * MiB);
  server.route("/f", [file](const ServerRequest& r, Connection& c) {
    const auto range = r.header("range");
    if (range && *range != "bytes=0-") {
      const std::size_t from = std::stoull(range->substr(6));
      const auto rest = std::string_view(file->options.body).substr(from);
      c.send_head(206, {{"Content-Range", "bytes garbled"}, {"Content-Length", std::to_string(rest.size())}});
      c.send(rest);
      return;
    }
    c.send_head(200, {{"Content-Length", std::to_string(file->options.body.size())}});
    c.send(file->options.body);
  });
  auto t = transfer(server.url("/f"), 2);
  { std::ofstream(t.part_path, std::ios::binary) << std::string(3 * MiB, 'x'); }
  t.segments = {{0, 3 * MiB - 1, MiB}};
  t.total = 3 * MiB;
  auto live = t.live;
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(outcome.bytes, 3 * MiB);
  EXPECT_EQ(live->total.load(), 3 * MiB);
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), std::nullopt);
}

TEST_F(DriverTest, PartFileFollowsTheServersName) {
  TestHttpServer server;
  auto file = file_of(2 * MiB);
  file->options.content_disposition = "attachment; filename=\"report.pdf\"";
  server.route("/f", serve_file(file));
  auto t = transfer(server.url("/f"), 2);
  const auto old_part = t.part_path;
  { std::ofstream(old_part) << ""; }  // left by an attempt that wrote nothing
  host.rename_to = (dir / "sub" / "report.pdf.vlpart").string();
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(outcome.part_path, *host.rename_to);
  EXPECT_FALSE(fs::exists(old_part));
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  EXPECT_EQ(host.probes.at(0).file_name, "report.pdf");
}

TEST_F(DriverTest, PartFileProblems) {
  TestHttpServer server;
  auto segmented = file_of(2 * MiB);
  server.route("/seg", serve_file(segmented));
  auto stream = file_of(1000);
  stream->options.ranges = false;
  server.route("/one", serve_file(stream));
  { std::ofstream(dir / "plain-file") << "x"; }
  struct Case {
    const char* path;
    std::string part;
    std::string error_start;
  } cases[] = {
      {"/seg", (dir / "plain-file" / "f.vlpart").string(), "Cannot create file: "},
      {"/one", (dir / "plain-file" / "f.vlpart").string(), "Cannot create file: "},
      {"/one", "/dev/full", "Disk write failed: "},
  };
  for (const auto& c : cases) {
    auto t = transfer(server.url(c.path), 2);
    t.part_path = c.part;
    const auto outcome = run(std::move(t));
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.part;
    EXPECT_TRUE(outcome.error.starts_with(c.error_start)) << outcome.error;
  }
}

TEST_F(DriverTest, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  TestHttpServer origin("127.0.0.1"), cdn("127.0.0.2");
  auto file = file_of(3 * MiB);
  cdn.route("/f", serve_file(file));
  origin.route("/start", [&](const ServerRequest&, Connection& c) {
    c.send_head(302, {{"Location", cdn.url("/f")}, {"Content-Length", "0"}});
  });
  auto t = transfer(origin.url("/start"), 3);
  t.request.cookies = "session=secret";
  t.request.headers = {{"authorization", "Bearer secret"}, {"referer", "http://127.0.0.1/"}};
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  EXPECT_EQ(origin.requests().at(0).header("authorization"), "Bearer secret");
  ASSERT_GE(cdn.requests().size(), 2u);
  for (const auto& r : cdn.requests()) {
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    EXPECT_EQ(r.header("cookie"), std::nullopt);
    EXPECT_EQ(r.header("referer"), "http://127.0.0.1/");
  }
}

TEST_F(DriverTest, SpeedLimitHoldsAndCancelEndsItsWait) {
  TestHttpServer server;
  auto file = file_of(3 * MiB);
  server.route("/f", serve_file(file));
  limiter->set_rate(1024);  // 1 MiB/s for all connections together
  auto start = std::chrono::steady_clock::now();
  const auto outcome = run(transfer(server.url("/f"), 4));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  // 3 MiB at 1 MiB/s, less the starting bucket of a quarter second.
  EXPECT_GT(elapsed, 2s);
  EXPECT_LT(elapsed, 6s);

  limiter->set_rate(16);  // 16 KiB/s: a pause must not wait for this
  auto t = transfer(server.url("/f"), 2);
  auto cancel = t.cancel;
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(500ms);
    cancel->cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(std::move(t)).kind, HttpOutcome::Kind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  stopper.join();
}

// No connection count plans like one; more workers than ranges split what is left or end.
TEST_F(DriverTest, ConnectionCountsAgainstRanges) {
  TestHttpServer server;
  auto file = file_of(2 * MiB + 17);
  server.route("/f", serve_file(file));
  for (std::uint32_t connections : {0u, 1u, 8u, 16u}) {
    const auto outcome = run(transfer(server.url("/f"), connections));
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << connections << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << connections;
  }
}

TEST_F(DriverTest, WorkersStartSixtyMillisecondsApart) {
  TestHttpServer server;
  auto file = file_of(16 * MiB);
  // Slow enough that no worker finishes its first range before the last one starts: the sixth
  // range then goes to worker 5.
  file->options.rate = 4 * MiB;
  server.route("/f", serve_file(file));
  auto t = transfer(server.url("/f"), 8);
  t.timing = WorkerTiming{};  // the real spacing
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  const auto requests = server.requests();
  std::optional<std::chrono::steady_clock::time_point> fifth;
  for (const auto& r : requests)
    if (r.header("range") == "bytes=" + std::to_string(10 * MiB) + "-" + std::to_string(12 * MiB - 1)) fifth = r.at;
  ASSERT_TRUE(fifth);  // worker 5 claims the sixth range
  EXPECT_GE(*fifth - requests.at(0).at, 300ms);
}

// Over the real download list: the first answer names the record once, sorts it into its
// category folder, announces it, and the part file moves along with the new name.
TEST_F(DriverTest, StoreRecordIsNamedAndItsPartFileFollows) {
  TestHttpServer server;
  auto file = file_of(2 * MiB);
  file->options.content_disposition = "attachment; filename*=UTF-8''holiday%20photo.png";
  file->options.content_type = "image/png";
  server.route("/dl", serve_file(file));
  Settings settings;
  settings.sortIntoCategories = true;
  settings.downloadDir = (dir / "Downloads").string();
  Download record;
  record.id = "r1";
  record.url = server.url("/dl");
  record.fileName = "dl";
  record.title = "dl";
  record.dir = (dir / "Downloads" / "Other").string();  // where sorting puts a link without an extension
  record.category = Category::Other;
  record.autoName = true;
  record.status = DownloadStatus::Downloading;
  auto store = std::make_shared<Store>(dir / "data", std::vector<Download>{record}, settings);
  std::vector<std::string> announced;
  std::mutex announced_mutex;
  ManagerConfig config;
  config.dataDir = dir / "data";
  config.store = store;
  config.runtime = &runtime;
  config.events = [&](std::string_view name, const nlohmann::json& payload) {
    std::lock_guard lock(announced_mutex);
    announced.push_back(std::string(name) + " " + payload.value("fileName", ""));
  };
  // The manager is the record host the jobs hand to the driver.
  const auto manager = Manager::create(std::move(config));
  auto t = transfer(record.url, 2);
  t.download_id = "r1";
  t.part_path = part_file_path(record).string();
  t.host = manager.get();
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  const auto after = store->downloads.read()->at(0);
  EXPECT_EQ(after.fileName, "holiday photo.png");
  EXPECT_EQ(after.title, "holiday photo.png");
  EXPECT_EQ(after.dir, (dir / "Downloads" / "Images").string());
  EXPECT_EQ(after.category, Category::Images);
  EXPECT_FALSE(after.autoName);
  EXPECT_EQ(after.total, 2 * MiB);
  EXPECT_TRUE(after.resumable);
  EXPECT_EQ(after.etag, "\"v1\"");
  EXPECT_EQ(after.mime, "image/png");
  EXPECT_TRUE(store->dirty);
  {
    std::lock_guard lock(announced_mutex);
    EXPECT_EQ(announced, std::vector<std::string>{"download:upsert holiday photo.png"});
  }
  EXPECT_EQ(outcome.part_path, part_file_path(after).string());
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
}

// A disk that falls behind holds the transfers that write to it (curl's pause), never the
// transfer thread: another connection's body keeps flowing meanwhile, and the held transfer is
// not taken for stalled however long the disk takes.
TEST_F(DriverTest, SlowDiskHoldsOnlyTheTransfersThatWrite) {
  TestHttpServer server;
  auto file = file_of(4 * MiB);
  server.route("/f", serve_file(file));
  auto other = file_of(512 * 1024, 3);
  other->options.rate = 2 * MiB;
  server.route("/other", serve_file(other));

  // The writer's thread is stuck in one block's completion, with a full queue behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } unblock{release};
  std::promise<void> stuck;
  std::atomic<bool> first{true};
  std::string error;
  auto blocker_file = PartFile::open((dir / "blocker").string(), true, error);
  ASSERT_TRUE(blocker_file) << error;
  auto blocker = std::make_unique<BlockWriter>(DiskWriter::shared(), blocker_file, [&](std::uint64_t, std::size_t) {
    if (first.exchange(false)) {
      stuck.set_value();
      released.wait();
    }
  });
  const std::string block(DiskWriter::block_size, 'b');
  blocker->append(0, block);
  blocker->submit();
  stuck.get_future().wait();
  for (std::size_t i = 1; i <= DiskWriter::max_queued; ++i) blocker->append(i * block.size(), block);
  blocker->submit();

  log::set_level("velloran_lib::http", spdlog::level::debug);
  log::ScopedCapture capture;
  auto t = transfer(server.url("/f"), 2);
  t.timing.stall = 300ms;
  auto download = std::async(std::launch::async, [&, t = std::move(t)]() mutable { return run(std::move(t)); });

  struct Collect : BodySink {
    std::string bytes;
    ChunkVerdict on_chunk(std::span<const char> chunk) override {
      bytes.append(chunk.data(), chunk.size());
      return ChunkVerdict::take();
    }
  };
  auto fetched = asio::co_spawn(
      runtime.new_strand(),
      [&]() -> asio::awaitable<std::pair<BodyEnd::Kind, std::string>> {
        const RequestFields fields;
        const auto url = server.url("/other");
        auto request = request_headers(fields, url, std::nullopt, url);
        auto sent = co_await client->send(std::move(request), nullptr);
        if (!sent.response) co_return std::pair{BodyEnd::Kind::failed, std::string()};
        Collect sink;
        const auto end = co_await sent.response->read_body(sink, 300ms, nullptr);
        co_return std::pair{end.kind, sink.bytes};
      },
      asio::use_future);
  // The other body arrives while the disk is still stuck.
  const bool arrived = fetched.wait_for(5s) == std::future_status::ready;
  unblock();
  ASSERT_TRUE(arrived);
  const auto [end, bytes] = fetched.get();
  EXPECT_EQ(end, BodyEnd::Kind::complete);
  EXPECT_EQ(sha256_hex(bytes), sha256_hex(other->options.body));

  const auto outcome = download.get();
  log::clear_levels();
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.text.find("stalled"), std::string::npos) << line.text;
  asio::co_spawn(runtime.new_strand(), blocker->drain(), asio::use_future).get();
}

// The end of a download does not wait for one slow connection: an idle connection fetches the
// rest of the slow one's range into the same offsets, whichever finishes first stops the other,
// and the bytes are counted once.
TEST_F(DriverTest, IdleConnectionFetchesTheTailOfASlowOne) {
  TestHttpServer server;
  auto file = file_of(2 * MiB, 5);
  // Worker 0 is busy with the first range for about 250 ms, while worker 1's connection (the
  // second) stops for 4 s after 300,000 bytes of the other: more than a block, so that what is
  // left of its range is too little to split.
  file->options.rate = 4 * MiB;
  file->options.stall_after = 300000;
  file->options.stall_for = 4s;
  file->options.stall_connections = {2};
  server.route("/f", serve_file(file));
  auto t = transfer(server.url("/f"), 2);
  t.timing.stall = 10s;  // the slow connection is slow, not stalled
  auto live = t.live;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run(std::move(t));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  EXPECT_EQ(live->downloaded.load(), 2 * MiB);
  // The record's ranges keep their form: the two planned ones, both finished.
  const auto ranges = live->segment_snapshot();
  ASSERT_EQ(ranges.size(), 2u);
  for (const auto& r : ranges) EXPECT_EQ(r.pos, r.end + 1);
  // The help asked for the slow range's rest, from where it stood, to its end.
  bool helped = false;
  for (const auto& r : server.requests()) {
    const auto range = r.header("range");
    if (!range || r.connection == 2 || *range == "bytes=0-") continue;
    const auto dash = range->find('-');
    const auto from = std::stoull(range->substr(6, dash - 6));
    helped = helped || (from > MiB && range->substr(dash + 1) == std::to_string(2 * MiB - 1));
  }
  EXPECT_TRUE(helped);
}

// Workers still waiting for their start end at once when the last byte is in: a small file is
// done long before the last worker's start.
TEST_F(DriverTest, SmallFileDoesNotWaitForWorkersNotYetStarted) {
  TestHttpServer server;
  auto file = file_of(256 * 1024);
  server.route("/f", serve_file(file));
  auto t = transfer(server.url("/f"), 8);
  t.timing.start_spacing = 1s;  // the last worker would start after 7 s
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body));
  EXPECT_EQ(server.requests().size(), 1u);
}

namespace {

// The span a request asks for in a file of `size` bytes (the whole file without a Range).
struct Asked {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool ranged = false;
};
Asked asked_span(const ServerRequest& r, std::uint64_t size) {
  Asked a{0, size - 1, false};
  const auto range = r.header("range");
  if (!range || !range->starts_with("bytes=")) return a;
  const auto spec = range->substr(6);
  const auto dash = spec.find('-');
  a.ranged = true;
  a.first = std::stoull(spec.substr(0, dash));
  if (dash + 1 < spec.size()) a.last = std::min<std::uint64_t>(std::stoull(spec.substr(dash + 1)), size - 1);
  return a;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A 206 holding bytes first..last of `body` and naming them, with `total` as the size.
void send_span(Connection& c, const std::string& body, std::uint64_t first, std::uint64_t last,
               const std::string& total, Headers headers = {}) {
  const auto bytes = std::string_view(body).substr(first, last - first + 1);
  headers.emplace_back("Accept-Ranges", "bytes");
  headers.emplace_back("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total);
  headers.emplace_back("Content-Length", std::to_string(bytes.size()));
  if (c.send_head(206, headers)) c.send(bytes);
}

}  // namespace

// Answers that hold other bytes than they say, or say more than a plain answer does: no file
// is called done with bytes that are not the server's, and lawful answers are taken.
TEST_F(DriverTest, EachAnswerIsWrittenAsWhatItSaysItHolds) {
  const std::string body = test_bytes(3 * MiB + 17, 9);
  const std::string other = test_bytes(body.size(), 10);
  const auto size = body.size();
  const auto all = std::to_string(size);
  struct Case {
    const char* name;
    std::function<void(TestHttpServer&)> routes;
    std::string error;  // empty: done, holding the server's file
  } cases[] = {
      {"a 206 whose body is longer than its Content-Range",
       [&](TestHttpServer& s) {
         s.route("/f", [&](const ServerRequest& r, Connection& c) {
           const auto a = asked_span(r, size);
           if (!a.ranged) {
             c.send_head(200, {{"Content-Length", all}});
             c.send(body);
             return;
           }
           const auto half = a.first + (a.last - a.first + 1) / 2 - 1;
           const auto payload = body.substr(a.first, half - a.first + 1) + std::string(64 * 1024, '\0');
           c.send_head(206, {{"Accept-Ranges", "bytes"},
                             {"Content-Range", "bytes " + std::to_string(a.first) + "-" + std::to_string(half) + "/" + all},
                             {"Content-Length", std::to_string(payload.size())}});
           c.send(payload);
         });
       },
       ""},
      {"206 answers of unknown size, 1 MiB at most",
       [&](TestHttpServer& s) {
         s.route("/f", [&](const ServerRequest& r, Connection& c) {
           const auto a = asked_span(r, size);
           if (a.first >= size) {
             c.send_head(416, {{"Content-Range", "bytes */*"}, {"Content-Length", "0"}});
             return;
           }
           send_span(c, body, a.first, std::min(a.last, a.first + MiB - 1), "*");
         });
       },
       ""},
      {"a 206 that starts 4 KiB before the asked offset",
       [&](TestHttpServer& s) {
         s.route("/f", [&](const ServerRequest& r, Connection& c) {
           const auto a = asked_span(r, size);
           send_span(c, body, a.first >= 4096 ? a.first - 4096 : a.first, a.last, all);
         });
       },
       ""},
      {"a chunked 200 that also has a Content-Length of half the file",
       [&](TestHttpServer& s) {
         s.route("/f", [&](const ServerRequest&, Connection& c) {
           if (!c.send_head(200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", std::to_string(size / 2)}}))
             return;
           for (std::size_t at = 0; at < size; at += 65536) {
             const auto piece = std::string_view(body).substr(at, 65536);
             char line[32];
             std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
             if (!c.send(line) || !c.send(piece) || !c.send("\r\n")) return;
           }
           c.send("0\r\n\r\n");
         });
       },
       ""},
      {"ranges redirected to another file halfway through",
       [&](TestHttpServer& s) {
         s.route("/f", [&, count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& c) {
           if (++*count > 2) {
             c.send_head(302, {{"Location", "/other"}, {"Content-Length", "0"}});
             return;
           }
           const auto a = asked_span(r, size);
           send_span(c, body, a.first, a.last, all);
         });
         s.route("/other", [&](const ServerRequest& r, Connection& c) {
           const auto a = asked_span(r, size);
           if (!a.ranged) {
             c.send_head(200, {{"Content-Length", all}});
             c.send(other);
             return;
           }
           send_span(c, other, a.first, a.last, all);
         });
       },
       ""},
      {"kept-alive answers led by the surplus of the body before",
       [&](TestHttpServer& s) {
         // Every answer holds 256 KiB at most, so connections are used again; an answer on a used
         // connection comes after 1000 bytes that the previous body carried past its length.
         s.route("/f", [&, used = std::make_shared<std::map<int, int>>(), m = std::make_shared<std::mutex>()](
                           const ServerRequest& r, Connection& c) {
           bool again;
           {
             std::lock_guard lock(*m);
             again = ++(*used)[r.connection] > 1;
           }
           if (again && !c.send(std::string(1000, 'x'))) return;
           const auto a = asked_span(r, size);
           send_span(c, body, a.first, std::min(a.last, a.first + 256 * 1024 - 1), all);
         });
       },
       ""},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    c.routes(server);
    auto t = transfer(server.url("/f"), 3);
    t.timing.stall = 10s;
    const auto outcome = run(std::move(t));
    // A body that ran past its length taught the client to use no kept-alive connection there.
    if (std::string(c.name).starts_with("kept-alive")) {
      EXPECT_TRUE(client->avoids_reuse(server.url("/f"))) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
      if (outcome.kind != HttpOutcome::Kind::done) continue;
      EXPECT_EQ(outcome.bytes, size) << c.name;
      const auto sum = sha256_file(outcome.part_path);
      if (std::string(c.name).starts_with("ranges redirected")) {
        // Wholly one file or wholly the other, never a mix.
        EXPECT_TRUE(sum == sha256_hex(body) || sum == sha256_hex(other)) << c.name;
        for (const auto& r : server.requests())
          if (r.target == "/other") {
            EXPECT_FALSE(r.header("range")) << c.name << ": a range was followed";
          }
      } else {
        EXPECT_EQ(sum, sha256_hex(body)) << c.name;
      }
    } else {
      EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.name;
      EXPECT_EQ(outcome.error, c.error) << c.name;
    }
  }
}

// A signed link whose address expires while the file downloads: a second connection that asks
// after the expiry is refused, while the first writes every byte. The file is done.
TEST_F(DriverTest, RefusalOfAHelperDoesNotFailAFileWhoseBytesAreAllWritten) {
  // Under 1 MiB: one range, which a second connection can only help with, never split.
  const std::string body = test_bytes(MiB - 1, 4);
  TestHttpServer server;
  server.route("/link", redirect_to("/signed?sig=1"));
  struct Expiry {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    bool refused = false;
  };
  auto expiry = std::make_shared<Expiry>();
  server.route("/signed", [&body, expiry](const ServerRequest& r, Connection& c) {
    std::unique_lock lock(expiry->mutex);
    if (++expiry->asked > 1) {
      c.send_head(403, {{"Content-Length", "0"}});
      expiry->refused = true;
      expiry->changed.notify_all();
      return;
    }
    lock.unlock();
    const auto a = asked_span(r, body.size());
    const auto half = a.first + 512 * 1024;
    c.send_head(206, {{"Accept-Ranges", "bytes"},
                      {"Content-Range", "bytes " + std::to_string(a.first) + "-" + std::to_string(a.last) + "/" +
                                            std::to_string(body.size())},
                      {"Content-Length", std::to_string(a.last - a.first + 1)}});
    c.send(std::string_view(body).substr(a.first, half - a.first));
    // The rest once the link has expired for the other connection.
    lock.lock();
    expiry->changed.wait_for(lock, 20s, [&] { return expiry->refused; });
    lock.unlock();
    c.send(std::string_view(body).substr(half, a.last + 1 - half));
  });
  auto t = transfer(server.url("/link"), 2);
  t.timing.stall = 30s;
  const auto outcome = run(std::move(t));
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(body));
  std::lock_guard lock(expiry->mutex);
  EXPECT_TRUE(expiry->refused);
}

// Servers whose answers name one file by validators that drift: a Last-Modified that is the time
// of each answer (with a steady ETag, or none: then it is the answer's Date too), an ETag marked
// weak on some answers. None of them ever changes a byte, none of them fails the download, and
// each completes within three times the time of a server whose validators hold still. Every
// connection gets 2 MiB/s, so that the time is the connections' and not the machine's: one stream
// would take four times as long as four.
TEST_F(DriverTest, DriftingValidatorsOfOneFileDoNotFailTheDownload) {
  const std::string body = test_bytes(4 * MiB + 5, 6);
  const auto size = body.size();
  const auto date = [](int n) {
    char text[64];
    std::snprintf(text, sizeof text, "Mon, 01 Dec 2025 10:%02d:%02d GMT", (n / 60) % 60, n % 60);
    return std::string(text);
  };
  const auto paced = [](Connection& conn, std::string_view bytes) {
    constexpr std::size_t piece = 64 * 1024;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (!conn.send(bytes.substr(at, piece))) return;
      std::this_thread::sleep_until(start + std::chrono::microseconds((at + piece) / 2));  // 2 MiB/s
    }
  };
  struct Case {
    const char* name;
    std::function<Headers(int)> validators;  // of the n-th answer
  } cases[] = {
      {"validators that hold still", [&](int) { return Headers{{"ETag", "\"s1\""}, {"Last-Modified", date(0)}}; }},
      {"Last-Modified of each answer, one ETag", [&](int n) { return Headers{{"ETag", "\"s1\""}, {"Last-Modified", date(n)}}; }},
      {"Last-Modified and Date of each answer, no ETag",
       [&](int n) { return Headers{{"Date", date(n)}, {"Last-Modified", date(n)}}; }},
      {"an ETag weak on every other answer", [](int n) { return Headers{{"ETag", n % 2 ? "W/\"a1\"" : "\"a1\""}}; }},
  };
  std::chrono::steady_clock::duration steady{};
  for (const auto& c : cases) {
    TestHttpServer server;
    server.route("/f", [&, count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& conn) {
      auto headers = c.validators(++*count);
      const auto a = asked_span(r, size);
      headers.emplace_back("Accept-Ranges", "bytes");
      if (a.ranged)
        headers.emplace_back("Content-Range", "bytes " + std::to_string(a.first) + "-" + std::to_string(a.last) + "/" +
                                                  std::to_string(size));
      headers.emplace_back("Content-Length", std::to_string(a.last - a.first + 1));
      if (conn.send_head(a.ranged ? 206 : 200, headers))
        paced(conn, std::string_view(body).substr(a.first, a.last - a.first + 1));
    });
    auto t = transfer(server.url("/f"), 4);
    auto live = t.live;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(std::move(t));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(body)) << c.name;
    EXPECT_FALSE(live->ranges_refused) << c.name;
    EXPECT_GE(range_requests(server), 4) << c.name;
    if (steady == std::chrono::steady_clock::duration{}) steady = took;
    else EXPECT_LT(took, 3 * steady) << c.name;
  }
}

// Servers that give the file although some of their answers fail: a host that serves one
// connection and resets every other, range answers that cannot be placed while another
// connection writes good bytes, 206 answers that start later than asked, chunked 206 answers
// that end cleanly before their span. Each download completes with the server's file, and the
// server sends its bytes about once (a fall back to one stream would send most of them twice).
TEST_F(DriverTest, FilesTheServerGivesDespiteFailedAnswers) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint32_t connections;
    // Set up the file's options; route it (the handler may wrap serve_file).
    std::function<Handler(std::shared_ptr<ServedFile>)> handler;
    std::function<void(WorkerTiming&)> timing;
    // The bytes sent at most, in files: about once, with room for the tails two connections
    // fetch together and for what a stopped answer had already put on the wire.
    double most_sent;
  } cases[] = {
      {"one connection served, every other reset", 4 * MiB, 4,
       [](std::shared_ptr<ServedFile> file) -> Handler {
         file->options.rate = 4 * MiB;
         return [file, busy = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& c) {
           if (busy->fetch_add(1) > 0) {
             busy->fetch_sub(1);
             c.reset_after();
             return;
           }
           serve_file(file)(r, c);
           busy->fetch_sub(1);
         };
       },
       [](WorkerTiming&) {}, 1.25},
      {"unplaceable helpers while connection 0 writes", 8 * MiB, 2,
       [](std::shared_ptr<ServedFile> file) -> Handler {
         file->options.rate = 2 * MiB;
         // The helper's first answer is cut, its next four name a span no file holds.
         return [file, count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& c) {
           const int n = ++*count;
           {
             std::lock_guard lock(file->mutex);
             file->options.close_after.reset();
             file->options.content_range.reset();
             if (n == 2) file->options.close_after = 512 * 1024;
             if (n >= 3 && n <= 6) file->options.content_range = "bytes 0-18446744073709551615/*";
           }
           serve_file(file)(r, c);
         };
       },
       [](WorkerTiming& t) {
         // Waits longer than the writer takes to write a block of the connection that streams.
         t.retry_base = 150ms;
         t.retry_max = 300ms;
       },
       1.25},
      {"206 answers that start 4 KiB after the asked offset", 4 * MiB, 4,
       [](std::shared_ptr<ServedFile> file) -> Handler {
         file->options.range_shift = 4096;
         file->options.range_answer_max = 64 * 1024;
         return serve_file(file);
       },
       [](WorkerTiming&) {}, 1.25},
      {"chunked 206 answers that end cleanly 1000 bytes before their span", 4 * MiB, 4,
       [](std::shared_ptr<ServedFile> file) -> Handler {
         file->options.framing = Framing::chunked;
         file->options.range_body_extra = -1000;
         return serve_file(file);
       },
       // The tail of each range never comes by a range: the file is sent again whole.
       [](WorkerTiming& t) { t = WorkerTiming{}; }, 3.0},
      // A proxy that passes at most 256 KiB of an answer: the rest of each range is asked on.
      {"chunked 206 answers that end cleanly after 256 KiB", 4 * MiB, 4,
       [](std::shared_ptr<ServedFile> file) -> Handler {
         file->options.framing = Framing::chunked;
         file->options.range_body_max = 256 * 1024;
         return serve_file(file);
       },
       [](WorkerTiming& t) { t = WorkerTiming{}; }, 1.25},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(c.size);
    server.route("/f", c.handler(file));
    auto t = transfer(server.url("/f"), c.connections);
    c.timing(t.timing);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(std::move(t), 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    if (outcome.kind != HttpOutcome::Kind::done) continue;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
    EXPECT_LT(took, 10s) << c.name;
    const auto sent = static_cast<double>(file->bytes_sent()) / static_cast<double>(c.size);
    EXPECT_LE(sent, c.most_sent) << c.name;
    std::printf("%s: %.0f %% of the file sent in %.1f s\n", c.name, 100 * sent,
                std::chrono::duration<double>(took).count());
  }
}

// Ranges that fall back to one stream whose answer is framed otherwise than the first one: chunks
// that end with their last one, 26 bytes more than the size named first, are that answer whole
// (not a connection closed early); a body framed by the close holds the file once the size named
// first is in, although the server keeps the connection open for longer than the read limit.
TEST_F(DriverTest, OneStreamFallbackEndsWhereItsAnswerDoes) {
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> later;  // switched on once the first answer is out
    std::uint64_t size_after;
  } cases[] = {
      {"chunked whole answer 26 bytes longer",
       [](FileOptions& o) {
         if (o.ignore_range) return;
         o.ignore_range = true;
         o.framing = Framing::chunked;
         o.body += std::string(26, 'z');
       },
       4 * MiB + 26},
      {"a whole answer framed by a close that does not come",
       [](FileOptions& o) {
         o.ignore_range = true;
         o.framing = Framing::close;
         o.hold_open = 30s;
       },
       4 * MiB},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(4 * MiB);
    server.route("/f", changed_after_first(file, c.later));
    auto t = transfer(server.url("/f"), 4);
    auto live = t.live;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(std::move(t), 60s);
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    if (outcome.kind != HttpOutcome::Kind::done) continue;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(outcome.bytes, c.size_after) << c.name;
    EXPECT_EQ(live->total.load(), c.size_after) << c.name;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
  }
}

// A static server that cannot serve a range of an empty file (the common one of the npm
// registry answers so): "bytes=0-" is refused 416 without a size, and a request without a Range
// gets "200, Content-Length: 0". A new download asks so once and is done, empty.
TEST_F(DriverTest, EmptyFileRefusedWithoutASizeIsAskedWithoutARange) {
  for (const auto& refusal : {std::optional<std::string>(), std::optional<std::string>("bytes */*")}) {
    TestHttpServer server;
    server.route("/empty.txt", [refusal](const ServerRequest& r, Connection& c) {
      Headers headers{{"Accept-Ranges", "bytes"}, {"Content-Length", "0"}};
      if (refusal) headers.emplace_back("Content-Range", *refusal);
      c.send_head(r.header("range") ? 416 : 200, headers);
    });
    auto t = transfer(server.url("/empty.txt"), 4);
    const auto outcome = run(std::move(t));
    const auto name = refusal.value_or("no Content-Range");
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << name << ": " << outcome.error;
    EXPECT_EQ(outcome.bytes, 0u) << name;
    EXPECT_EQ(file_size(outcome.part_path), 0u) << name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << name;
    EXPECT_EQ(requests[0].header("range"), "bytes=0-1048575") << name;
    EXPECT_EQ(requests[1].header("range"), std::nullopt) << name;
  }
}

// A client that holds an entity tag sends no date as If-Range, also when its tag is weak and
// so sends none at all: on the ranges of a run and on a resume.
TEST_F(DriverTest, AWeakTagSendsNoDateAsIfRange) {
  TestHttpServer server;
  auto file = file_of(3 * MiB);
  file->options.etag = "W/\"w1\"";
  file->options.last_modified = "Mon, 01 Dec 2025 10:00:00 GMT";
  server.route("/f", serve_file(file));
  const auto fresh = run(transfer(server.url("/f"), 3));
  ASSERT_EQ(fresh.kind, HttpOutcome::Kind::done) << fresh.error;
  auto t = transfer(server.url("/f"), 2);
  { std::ofstream(t.part_path, std::ios::binary) << file->options.body; }
  t.segments = {{0, 3 * MiB - 1, MiB}};
  t.total = 3 * MiB;
  t.etag = file->options.etag;
  t.last_modified = file->options.last_modified;
  const auto resumed = run(std::move(t));
  ASSERT_EQ(resumed.kind, HttpOutcome::Kind::done) << resumed.error;
  EXPECT_EQ(sha256_file(resumed.part_path), sha256_hex(file->options.body));
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.header("if-range"), std::nullopt) << r.header("range").value_or("");
}

// Answers in the place of the file: after a first answer that names the file (8 MiB, ETag
// "p1"), the requests that ask If-Range are answered with a busy server's page, an empty 200, a
// 200 of the same ETag and another length, or a redirect to a login page; with `everywhere`, a
// request without a Range gets the same. None of them is ever the file: the download is done
// holding the server's file (from an answer that is that file), or it fails to be retried.
TEST_F(DriverTest, AnswersInThePlaceOfTheFileAreNeverTheFile) {
  const auto size = 8 * MiB;
  const std::string busy = "<html><body>Too many connections, please try again later</body></html>";
  const std::string login = "<html><body><form action=/login>Sign in to use this network</form></body></html>";
  const auto page = [](Connection& c, int status, Headers headers, const std::string& body) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (c.send_head(status, headers)) c.send(body);
  };
  using Fault = std::function<void(Connection&)>;
  struct Case {
    const char* name;
    Fault fault;
    bool everywhere;  // requests without a Range get the fault too
    bool done;        // else failed
    int after = 1;    // answers served before the fault
    std::function<void(FileOptions&)> setup = [](FileOptions&) {};
  } cases[] = {
      {"a busy page", [&](Connection& c) { page(c, 200, {{"Content-Type", "text/html"}}, busy); }, false, true},
      {"an empty 200", [&](Connection& c) { page(c, 200, {}, ""); }, false, true},
      {"the same ETag and another length",
       [&](Connection& c) { page(c, 200, {{"ETag", "\"p1\""}}, std::string(1000, 'x')); }, false, true},
      {"a redirect to a login page",
       [&](Connection& c) { page(c, 302, {{"Location", "/login"}}, ""); }, false, true},
      {"a redirect to a login page, for every request",
       [&](Connection& c) { page(c, 302, {{"Location", "/login"}}, ""); }, true, false},
      {"a busy page after two pieces of a size not named",
       [&](Connection& c) { page(c, 200, {{"Content-Type", "text/html"}}, busy); }, false, true, 2,
       [](FileOptions& o) {
         o.range_total = "*";
         o.range_answer_max = MiB;
       }},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(size, 5);
    file->options.etag = "\"p1\"";
    c.setup(file->options);
    server.route("/login", [&](const ServerRequest&, Connection& conn) {
      page(conn, 200, {{"Content-Type", "text/html"}}, login);
    });
    server.route("/f", [&, count = std::make_shared<std::atomic<int>>(0)](const ServerRequest& r, Connection& conn) {
      if (++*count > c.after && (c.everywhere || r.header("if-range"))) {
        c.fault(conn);
        return;
      }
      serve_file(file)(r, conn);
    });
    auto t = transfer(server.url("/f"), 4);
    const auto outcome = run(std::move(t), 20s);
    if (c.done) {
      ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
      EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
    } else {
      EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.name;
      EXPECT_FALSE(is_final(outcome.failure)) << c.name;
    }
    // The record never learns the page for the file.
    for (const auto& p : host.probes) EXPECT_TRUE(!p.total || *p.total == size) << c.name << ": " << *p.total;
    host.probes.clear();
  }
}

// A resume whose record names 8 MiB and ETag "p1": its If-Range request is answered with a busy
// server's page. The file is asked for again without a Range, and that answer, the file, is
// taken. A server that answers every request with the shorter file (replaced by one that has no
// ETag) proves it by the request without a Range: the download starts over and is that file.
TEST_F(DriverTest, AResumeAnsweredWithAnotherSizeIsAskedAgainWithoutARange) {
  const auto size = 4 * MiB;
  const std::string shorter = "Too many connections";
  for (const bool everywhere : {false, true}) {
    TestHttpServer server;
    auto file = file_of(size, 6);
    file->options.etag = "\"p1\"";
    server.route("/f", [&](const ServerRequest& r, Connection& conn) {
      if (everywhere || r.header("if-range")) {
        conn.send_head(200, {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(shorter.size())}});
        conn.send(shorter);
        return;
      }
      serve_file(file)(r, conn);
    });
    auto t = transfer(server.url("/f"), 2);
    { std::ofstream(t.part_path, std::ios::binary) << file->options.body.substr(0, size / 2) << std::string(size / 2, 'x'); }
    t.segments = {{0, size / 2 - 1, size / 2}, {size / 2, size - 1, size / 2}};
    t.total = size;
    t.etag = "\"p1\"";
    const auto outcome = run(std::move(t), 20s);
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << everywhere << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(everywhere ? shorter : file->options.body)) << everywhere;
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("range"), std::nullopt) << everywhere;
    ASSERT_FALSE(host.probes.empty());
    EXPECT_EQ(host.probes.back().total, everywhere ? shorter.size() : size) << everywhere;
    EXPECT_EQ(host.notices.size(), everywhere ? 1u : 0u) << everywhere;
    host.probes.clear();
    host.notices.clear();
  }
}

// A part file written again from its first byte, or planned anew, takes its ranges with it: the
// record's ranges are replaced while the file still holds the bytes of the old ones, before any
// of them goes (a checkpoint or a kill after that finds ranges the file holds). A resume
// answered as one stream keeps none; a transfer whose ranges are not honoured keeps its one
// stream's; a resume of a changed file keeps the new plan.
TEST_F(DriverTest, StoredRangesChangeBeforeThePartFileIsEmptied) {
  const auto size = 3 * MiB;
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> setup;
    bool resume;
    std::vector<Segment> ranges;  // empty with `planned`: the new plan's
    bool planned = false;
  } cases[] = {
      {"a resume answered without ranges", [](FileOptions& o) { o.ranges = false; }, true, {}},
      {"ranges answered whole", [](FileOptions& o) { o.ignore_range = true; }, false, {{0, size - 1, 0}}},
      {"a resume of another version", [](FileOptions& o) { o.etag = "\"v2\""; }, true, {}, true},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(size);
    c.setup(file->options);
    auto t = restartable(server, file);
    host.restarts.clear();
    if (c.resume) stored_halfway(t, size);
    const auto outcome = run(std::move(t));
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
    ASSERT_EQ(host.restarts.size(), 1u) << c.name;
    const auto& r = host.restarts[0];
    if (c.planned) {
      EXPECT_EQ(r.ranges, plan_segments(size, 3)) << c.name;
    } else {
      EXPECT_EQ(r.ranges, c.ranges) << c.name;
    }
    // Nothing of the old bytes had gone yet.
    if (c.resume) {
      EXPECT_EQ(r.part_length, size) << c.name;
    }
  }
}

TEST_F(DriverTest, APartFileWhoseNewRangesCannotBeSavedKeepsItsBytes) {
  // The stored ranges still describe the bytes in the file: emptying it now would leave them
  // naming zeros for the next start.
  const auto size = 3 * MiB;
  struct Case {
    const char* name;
    std::function<void(FileOptions&)> setup;
  } cases[] = {
      {"a resume answered without ranges", [](FileOptions& o) { o.ranges = false; }},
      {"a resume of another version", [](FileOptions& o) { o.etag = "\"v2\""; }},
  };
  host.restart_refused = "No space left on device";
  for (const auto& c : cases) {
    TestHttpServer server;
    auto file = file_of(size);
    c.setup(file->options);
    auto t = restartable(server, file);
    stored_halfway(t, size);
    const std::string kept(size, 'x');
    const auto part = t.part_path;
    const auto outcome = run(std::move(t));
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.name;
    EXPECT_NE(outcome.error.find("No space left on device"), std::string::npos) << c.name << ": " << outcome.error;
    EXPECT_EQ(sha256_file(part), sha256_hex(kept)) << c.name;
  }
  host.restart_refused.reset();
}
