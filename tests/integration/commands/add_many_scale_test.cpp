// A batch of links that all lead nowhere (a port nobody listens on) is added at once, the
// page's list stays answerable while the batch goes in and while every download fails, and the
// list file is written once per burst of changes rather than once per failing download. Timed,
// so it runs in the release build only, with no other test beside it.
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <thread>

#include "commands/dispatcher.h"
#include "fake_desktop.h"
#include "manager_fixture.h"

namespace velloran::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A loopback port that refuses connections: bound, never listened on.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Counts the times downloads.json is put in place (each save renames its temporary file onto it).
class SaveCounter {
 public:
  explicit SaveCounter(const std::filesystem::path& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    (void)::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~SaveCounter() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len && std::string_view(e->name) == "downloads.json") ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

class AddManyScale : public ManagerFixture {
 protected:
  FakeDesktop desktop;
  std::unique_ptr<commands::Dispatcher> dispatcher;

  void SetUp() override {
    ManagerFixture::SetUp();
    times = ManagerTimes{};  // real retry delays and tick period
    start_manager();
    dispatcher = std::make_unique<commands::Dispatcher>([this] { return manager; }, desktop, runtime);
  }
  void TearDown() override {
    pause_all_downloads(*manager);
    dispatcher.reset();
    ManagerFixture::TearDown();
  }
  std::future<commands::Outcome> send(const std::string& name, json payload) {
    auto answered = std::make_shared<std::promise<commands::Outcome>>();
    auto future = answered->get_future();
    dispatcher->dispatch(commands::Call{name, std::move(payload), "main"},
                         commands::Responder([answered](commands::Outcome o) { answered->set_value(std::move(o)); }));
    return future;
  }
};

TEST_F(AddManyScale, FiveThousandDeadLinksGoInAtOnceAndTheListStaysAnswerable) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  SaveCounter saves(data);
  json reqs = json::array();
  for (int i = 0; i < 5000; ++i)
    reqs.push_back({{"url", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/f" + std::to_string(i) + ".bin"}});

  const auto start = Clock::now();
  auto adding = send("add_many", json{{"reqs", reqs}});
  Clock::duration added_after{};
  Clock::duration slowest_list{};
  int lists = 0;
  // The list is asked for while the batch goes in and for two seconds after, while the
  // downloads fail one after another.
  while (added_after == Clock::duration{} || Clock::now() - start < added_after + std::chrono::seconds(2)) {
    if (added_after == Clock::duration{} && adding.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      added_after = Clock::now() - start;
    const auto asked = Clock::now();
    auto listed = send("list_downloads", json::object()).get();
    slowest_list = std::max(slowest_list, Clock::now() - asked);
    ++lists;
    ASSERT_TRUE(listed.ok) << listed.error;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(60)) << "the batch never went in";
  }
  const auto result = adding.get();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(json::parse(result.json)["added"], 5000);
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const int written = saves.count();
  const auto failed = [&] {
    const auto list = manager->store->downloads.read();
    return std::count_if(list->begin(), list->end(), [](const Download& d) { return d.error.has_value(); });
  }();
  std::cout << "add_many of 5,000 dead links: " << ms(added_after) << " ms; slowest of " << lists
            << " list_downloads: " << ms(slowest_list) << " ms; " << failed << " attempts failed; downloads.json written "
            << written << " times\n";
  // Well under a second on an idle machine; the bounds leave room for a loaded one.
  EXPECT_LT(added_after, std::chrono::seconds(2)) << ms(added_after) << " ms";
  EXPECT_LT(slowest_list, std::chrono::milliseconds(300)) << ms(slowest_list) << " ms";
  // Hundreds of downloads tried and failed, each a change of the list; a few writes.
  EXPECT_GT(failed, 100);
  EXPECT_LT(written, 20);
}

}  // namespace
}  // namespace velloran::testing
