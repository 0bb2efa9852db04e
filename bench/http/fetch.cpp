// Downloads one address into one file with the HTTP engine, the way a download job runs it:
// velloran_http_fetch <url> <output file> [connections] [CA file]. Prints the outcome; exit code 0 on
// success. The CA file is trusted instead of the system's store: a benchmark gives its own authority
// together with the system's certificates in one bundle.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "http/driver.h"
#include "http/transfer_engine.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  using namespace velloran;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <url> <output file> [connections] [CA file]\n", argv[0]);
    return 2;
  }
  Runtime runtime(2, 1);
  auto engine = std::make_shared<TransferEngine>();
  HttpTransfer t;
  t.download_id = "bench";
  t.url = argv[1];
  t.request.user_agent = "Velloran/1.0.1";
  t.part_path = std::string(argv[2]) + ".vlpart";
  t.connections = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 8;
  HttpClientOptions options;
  if (argc > 4) options.ca_file = argv[4];
  t.client = build_http_client(engine, "", "", options);
  t.limiter = std::make_shared<SpeedLimiter>(0);
  t.live = std::make_shared<LiveTransfer>();
  t.cancel = std::make_shared<CancelSignal>();
  std::filesystem::remove(t.part_path);
  const auto outcome = asio::co_spawn(runtime.new_strand(), download_http(std::move(t)), asio::use_future).get();
  if (outcome.kind != HttpOutcome::Kind::done) {
    std::fprintf(stderr, "failed: %s\n", outcome.error.c_str());
    return 1;
  }
  std::filesystem::rename(outcome.part_path, argv[2]);
  std::printf("%llu bytes\n", static_cast<unsigned long long>(outcome.bytes));
  return 0;
}
