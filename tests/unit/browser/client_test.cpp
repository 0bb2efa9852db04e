/*
 * Checks the parts that the native host uses to reach the application: the data folder it looks
 * in, the test of which process owns a loopback port, and the forwarding of a message. The socket
 * tests open real sockets on ports picked by the kernel and compare the answers with this
 * process's own ids and descriptors. The forwarding test runs against an empty folder, with the
 * start of the application replaced by a counter.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "native_host/bridge_client.h"
#include "native_host/socket_owner.h"
#include "platform/data_dir.h"

namespace velloran::native_host {
namespace {

TEST(HostDataDir, FollowsTheApplicationsRules) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv has run; after that,
  // saved_xdg serves only to tell whether the variable was set.
  const std::string keep_xdg = saved_xdg ? saved_xdg : "";
  for (const char* xdg : {"/tmp/vl-xdg-test", "relative/ignored", ""}) {
    // The empty entry stands for a variable that is not set at all.
    if (*xdg) ::setenv("XDG_DATA_HOME", xdg, 1);
    else ::unsetenv("XDG_DATA_HOME");
    // EXPECT rather than ASSERT, so that a mismatch still reaches the lines that restore the
    // environment.
    EXPECT_EQ(host_data_dir(), platform::resolve_data_dir(platform::current_data_dir_inputs())) << xdg;
  }
  if (saved_xdg) ::setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

TEST(ListenerOwner, OnlyTheProcessHoldingTheListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays zero, so the kernel picks a free one at bind, and getsockname then reads it
  // back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  EXPECT_FALSE(listener_belongs_to(port, ::getpid())) << "bound but not listening";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(listener_belongs_to(port, ::getpid()));
  // The parent and process 1 do not hold this socket, so a listener on the right port is not
  // enough: the process must match too.
  EXPECT_FALSE(listener_belongs_to(port, ::getppid()));
  EXPECT_FALSE(listener_belongs_to(port, 1));
  EXPECT_FALSE(listener_belongs_to(static_cast<std::uint16_t>(port + 1), ::getpid()));
  ::close(fd);
  EXPECT_FALSE(listener_belongs_to(port, ::getpid()));
}

// Both ends of a loopback connection and the listener, by the kernel's lookup and by its table:
// the same owner and inode, and nothing once the connection is gone.
TEST(SocketOwner, TheKernelsLookupAndItsTableAgree) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nobody calls accept: the kernel completes the handshake for a listening socket by itself, so
  // connect returns.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // TcpEnd takes address and port in host byte order, hence INADDR_LOOPBACK without htonl and the
  // ports through ntohs.
  const TcpEnd server{INADDR_LOOPBACK, ntohs(addr.sin_port)};
  const TcpEnd peer{INADDR_LOOPBACK, ntohs(mine.sin_port)};
  // For a socket, the link in /proc/self/fd reads "socket:[inode]", which gives the inode
  // independently of both lookups. readlink adds no terminating zero, so the returned length
  // bounds the string.
  const auto inode_of = [](int fd) {
    char link[64] = {};
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return std::string(link, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  const struct {
    TcpEnd local, remote;
    // The client is looked up by both its ends; the listener has no peer, so its remote end is all
    // zeros.
    int fd;
  } cases[] = {{peer, server, client}, {server, {0, 0}, listener}};
  for (const auto& c : cases) {
    for (const auto& owner : {tcp_socket_owner(c.local, c.remote), tcp_socket_owner_from_table(c.local, c.remote)}) {
      ASSERT_TRUE(owner.has_value()) << c.local.port;
      EXPECT_EQ(owner->uid, ::geteuid());
      EXPECT_EQ("socket:[" + std::to_string(owner->inode) + "]", inode_of(c.fd));
    }
  }
  ::close(client);
  ::close(listener);
  EXPECT_FALSE(tcp_socket_owner(peer, server).has_value());
  EXPECT_FALSE(tcp_socket_owner_from_table(peer, server).has_value());
}

TEST(ForwardToApp, StartsTheApplicationOnceThenGivesUp) {
  const auto folder = std::filesystem::temp_directory_path() / ("vl-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  int starts = 0;
  ClientTimes times;
  // Shortened to keep the test quick; the check on elapsed time below scales with it.
  times.retry_pause = std::chrono::milliseconds(5);
  const auto started = std::chrono::steady_clock::now();
  const auto reply = forward_to_app(folder, "o", nlohmann::json{{"type", "ping"}}, std::chrono::seconds(1),
                                    [&] { return ++starts, true; }, times);
  EXPECT_EQ(reply.dump(), kNotRunningReply);
  EXPECT_EQ(starts, 1);
  // At least 40 pauses of 5 ms must have gone by, so giving up takes 200 ms or more here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40 * times.retry_pause);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velloran::native_host
