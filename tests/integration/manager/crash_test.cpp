// A process running downloads is killed with SIGKILL in the middle of its transfers; started
// again over the same data folder, it completes every download with the source's bytes.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    resumed += requests[i].header("range").value_or("bytes=0-") != "bytes=0-";
  EXPECT_GT(resumed, 0);
  std::filesystem::remove_all(root);
}

// Killed with SIGKILL while a file downloads in ranges; the restart's resume is answered as one
// stream (a 200 without ranges, cut after 1 MiB), which writes the file again from its first
// byte; the retry meets ranges again. The ranges it trusts are those the emptied file holds, so
// the file completes with the source's bytes.
TEST(Crash, OneStreamAfterARestartLeavesNoRangesOfTheBytesItEmptied) {
  const auto root =
      std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("crash-one-stream-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "downloads");
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(4 << 20, 31);
  file->options.etag = "\"c1\"";
  file->options.rate = 512 << 10;
  // The same file without ranges, its answer cut after 1 MiB.
  auto cut = std::make_shared<ServedFile>();
  cut->options = file->options;
  cut->options.ranges = false;
  cut->options.rate = 0;
  cut->options.close_after = 1 << 20;
  auto cut_next = std::make_shared<std::atomic<bool>>(false);
  server.route("/f.bin", [file, cut, cut_next](const ServerRequest& r, Connection& c) {
    if (cut_next->exchange(false)) serve_file(cut)(r, c);
    else serve_file(file)(r, c);
  });
  const std::vector<std::string> args{(root / "data").string(), (root / "downloads").string(), server.url("/f.bin")};
  const std::string worker = std::string(VELLORAN_BINARY_DIR) + "/tests/integration/manager/manager_crash_worker";
  // The progress the list on disk holds for the download.
  const auto stored_progress = [&] {
    std::ifstream in(root / "data" / "downloads.json");
    const auto list = nlohmann::json::parse(in, nullptr, false);
    if (!list.is_array() || list.empty()) return std::uint64_t{0};
    std::uint64_t held = 0;
    for (const auto& s : list[0].value("segments", nlohmann::json::array()))
      held += s.value("pos", std::uint64_t{0}) - s.value("start", std::uint64_t{0});
    return held;
  };
  std::string error;
  {
    auto first = ChildProcess::spawn({worker, args}, error);
    ASSERT_TRUE(first) << error;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (stored_progress() < (1u << 20) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ::kill(first->pid(), SIGKILL);
    const auto r = first->wait(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(r.signal, SIGKILL);
  }
  ASSERT_GE(stored_progress(), 1u << 20);
  {
    std::lock_guard lock(file->mutex);
    file->options.rate = 0;
  }
  cut_next->store(true);
  const auto second = run_child({worker, {args[0], args[1]}}, 60s);
  ASSERT_EQ(second.exit_code, 0) << second.start_error;
  EXPECT_EQ(sha256_file((root / "downloads" / "f.bin").string()), sha256_hex(file->options.body));
  EXPECT_EQ(cut->answers, 1);
  std::filesystem::remove_all(root);
}
