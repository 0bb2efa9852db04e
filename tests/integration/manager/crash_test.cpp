// A process running downloads is killed with SIGKILL in the middle of its transfers; started
// again over the same data folder, it completes every download with the source's bytes.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "test_http_server.h"

using namespace std::chrono_literals;
using namespace velloran::platform;
using namespace velloran::testing;

TEST(Crash, SigkillMidTransferThenRestartCompletesEveryDownload) {
  const auto root = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("crash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "downloads");
  TestHttpServer server;
  std::vector<std::shared_ptr<ServedFile>> files;
  std::vector<std::string> args{(root / "data").string(), (root / "downloads").string()};
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_shared<ServedFile>();
    f->options.body = test_bytes((3 << 20) + static_cast<std::size_t>(i) * 12345, static_cast<unsigned>(i + 10));
    f->options.rate = 256 << 10;  // per connection: about 6 s per file with two connections
    server.route("/file" + std::to_string(i) + ".bin", serve_file(f));
    files.push_back(f);
    args.push_back(server.url("/file" + std::to_string(i) + ".bin"));
  }
  const std::string worker = std::string(VELLORAN_BINARY_DIR) + "/tests/integration/manager/manager_crash_worker";
  std::string error;
  {
    auto first = ChildProcess::spawn({worker, args}, error);
    ASSERT_TRUE(first) << error;
    std::this_thread::sleep_for(2000ms);  // about a third of each file
    ::kill(first->pid(), SIGKILL);
    const auto r = first->wait(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(r.signal, SIGKILL);
  }
  const auto before = server.requests().size();
  // The server's threads read the options under the file's lock.
  for (auto& f : files) {
    std::lock_guard lock(f->mutex);
    f->options.rate = 0;
  }
  const auto second = run_child({worker, {args[0], args[1]}}, 60s);
  ASSERT_EQ(second.exit_code, 0) << second.start_error;
  for (int i = 0; i < 4; ++i) {
    const auto path = root / "downloads" / ("file" + std::to_string(i) + ".bin");
    EXPECT_EQ(sha256_file(path.string()), sha256_hex(files[i]->options.body)) << path;
  }
  // The restart resumed from stored positions rather than starting over.
  int resumed = 0;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    resumed += !requests[i].header("range").value_or("bytes=0-").starts_with("bytes=0-");
  EXPECT_GT(resumed, 0);
  std::filesystem::remove_all(root);
}
