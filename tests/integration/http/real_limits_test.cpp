// The engine's real time limits, unshortened: a body silent for more than 8 s is re-requested,
// and a server silent for 20 s before its headers is a timeout.
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/driver.h"
#include "http/transfer_engine.h"
#include "runtime/runtime.h"
#include "test_http_server.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;
namespace fs = std::filesystem;

TEST(RealLimits, StalledBodyIsRequestedAgain) {
  Runtime runtime(2, 1);
  auto engine = std::make_shared<TransferEngine>();
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(2 << 20);
  // The body is 2 MiB and goes quiet 100 bytes past its first MiB, so the silence falls in
  // mid-transfer with data on both sides of it.
  file->options.stall_after = (1 << 20) + 100;
  // Longer than the 20 s upper bound below, so a download that merely waits out the silence fails
  // the test.
  file->options.stall_for = 30s;
  file->options.stall_connections = {1};
  server.route("/f", serve_file(file));
  const auto part = fs::temp_directory_path() / ("vl-real-limits-" + std::to_string(::getpid()) + ".vlpart");
  HttpTransfer t;
  t.url = server.url("/f");
  t.part_path = part.string();
  // With a single connection, no other one can fetch the rest while this one is stalled.
  t.connections = 1;
  t.client = build_http_client(engine, "", "");
  t.limiter = std::make_shared<SpeedLimiter>(0);
  t.live = std::make_shared<LiveTransfer>();
  t.cancel = std::make_shared<CancelSignal>();
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = asio::co_spawn(runtime.new_strand(), download_http(std::move(t)), asio::use_future).get();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  // The checksum spans the whole file, so a gap or misplaced bytes where the new request takes
  // over would show.
  EXPECT_EQ(sha256_file(part.string()), sha256_hex(file->options.body));
  EXPECT_GE(elapsed, 8s);
  EXPECT_LT(elapsed, 20s);
  fs::remove(part);
}

TEST(RealLimits, SilentServerTimesOut) {
  Runtime runtime(2, 1);
  auto engine = std::make_shared<TransferEngine>();
  TestHttpServer server;
  auto silent = std::make_shared<ServedFile>();
  silent->options.body = "x";
  // Past the 23 s upper bound below, so the late head cannot arrive in time to end the wait.
  silent->options.delay_head = 40s;
  server.route("/silent", serve_file(silent));
  auto client = build_http_client(engine, "", "");
  const auto start = std::chrono::steady_clock::now();
  // The request goes straight to the client, not through download_http, so the time measured is
  // that of one send call.
  auto sent = asio::co_spawn(runtime.new_strand(),
                             client->send(request_headers({}, server.url("/silent"), std::nullopt, ""), nullptr),
                             asio::use_future).get();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Must stop the test when there is no error, because the next check dereferences it.
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(request_error_text(*sent.error), "Connection timed out");
  EXPECT_GE(elapsed, 20s);
  EXPECT_LT(elapsed, 23s);
}
