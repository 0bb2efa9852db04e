#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "native_host/bridge_client.h"
#include "platform/data_dir.h"

namespace velloran::native_host {
namespace {

TEST(HostDataDir, FollowsTheApplicationsRules) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const std::string keep_xdg = saved_xdg ? saved_xdg : "";
  for (const char* xdg : {"/tmp/vl-xdg-test", "relative/ignored", ""}) {
    if (*xdg) ::setenv("XDG_DATA_HOME", xdg, 1);
    else ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(host_data_dir(), platform::resolve_data_dir(platform::current_data_dir_inputs())) << xdg;
  }
  if (saved_xdg) ::setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

TEST(ListenerOwner, OnlyTheProcessHoldingTheListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  EXPECT_FALSE(listener_belongs_to(port, ::getpid())) << "bound but not listening";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(listener_belongs_to(port, ::getpid()));
  EXPECT_FALSE(listener_belongs_to(port, ::getppid()));
  EXPECT_FALSE(listener_belongs_to(port, 1));
  EXPECT_FALSE(listener_belongs_to(static_cast<std::uint16_t>(port + 1), ::getpid()));
  ::close(fd);
  EXPECT_FALSE(listener_belongs_to(port, ::getpid()));
}

TEST(ForwardToApp, StartsTheApplicationOnceThenGivesUp) {
  const auto folder = std::filesystem::temp_directory_path() / ("vl-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  int starts = 0;
  ClientTimes times;
  times.retry_pause = std::chrono::milliseconds(5);
  const auto started = std::chrono::steady_clock::now();
  const auto reply = forward_to_app(folder, "o", nlohmann::json{{"type", "ping"}}, std::chrono::seconds(1),
                                    [&] { return ++starts, true; }, times);
  EXPECT_EQ(reply.dump(), kNotRunningReply);
  EXPECT_EQ(starts, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40 * times.retry_pause);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velloran::native_host
