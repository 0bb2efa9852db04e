/*
 * Checks that one instance runs per data folder and that later launches hand their arguments to
 * it. A launch is encoded to bytes, sent over a Unix socket and decoded by the running instance,
 * which passes it to the callback given to acquire. The role that acquire reports tells whether
 * the caller is the primary, has forwarded its launch, could not reach the holder or failed. The
 * socket tests point XDG_RUNTIME_DIR at a temporary folder before acquiring, because the socket's
 * place follows from it.
 */
#include "framework/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace velloran::framework {
namespace {

TEST(LaunchMessage, RoundTripsArgumentsAndWorkingFolder) {
  const LaunchRequest requests[] = {
      {{"/usr/bin/velloran"}, "/home/u"},
      {{"/usr/bin/velloran", "magnet:?xt=urn:btih:abc&dn=a b", "rel/x.torrent"}, "/home/u/Downloads"},
      {{"prog", "", "with\nnewline", std::string("nul\0inside", 10), "\xc3\xa9t\xc3\xa9"}, ""},
      {{}, "/"},
  };
  for (const auto& r : requests) {
    const auto bytes = encode_launch(r);
    LaunchRequest out;
    std::size_t consumed = 0;
    ASSERT_EQ(decode_launch(bytes, out, consumed), DecodeStatus::complete);
    EXPECT_EQ(out, r);
    // The decoder reports how many bytes it used, and here that must be the whole message.
    EXPECT_EQ(consumed, bytes.size());
    // Every proper prefix asks for more; nothing decodes early.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // Even the empty prefix counts as incomplete rather than invalid, so a reader can keep
      // appending to its buffer and try again after each partial read.
      EXPECT_EQ(decode_launch(std::string_view(bytes).substr(0, n), out, consumed), DecodeStatus::need_more) << n;
    }
  }
}

TEST(LaunchMessage, RejectsForeignOrOversizedMessages) {
  // Writes the number in four bytes, lowest first: 258 becomes 02 01 00 00.
  auto u32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  // The oversized cases end right after the count or length they announce. They must be invalid at
  // once; need_more would keep the receiver waiting for, and storing, data up to the announced
  // size.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"other magic", "XXXX" + u32(0) + u32(0)},
      {"http request", "GET / HTTP/1.1\r\n\r\n"},
      {"too many arguments", "VLN1" + u32(kMaxLaunchArgs + 1)},
      {"huge argument", "VLN1" + u32(1) + u32(0) + u32(0xffffffffu)},
      {"huge folder", "VLN1" + u32(0) + u32(kMaxLaunchMessage + 1)},
  };
  for (const auto& c : cases) {
    LaunchRequest out;
    std::size_t consumed = 0;
    EXPECT_EQ(decode_launch(c.bytes, out, consumed), DecodeStatus::invalid) << c.name;
  }
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  test::TempFolder tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  // The callback runs on another thread than the test, so the list it fills is guarded.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LaunchRequest> received;

  SingleInstance::Role role{};
  std::string error;
  auto first = SingleInstance::acquire(tmp.path(), "com.velloran.test", {{"velloran"}, "/"},
                                       [&](LaunchRequest r) {
                                         std::lock_guard lock(mutex);
                                         received.push_back(std::move(r));
                                         cv.notify_all();
                                       },
                                       role, error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(role, SingleInstance::Role::primary);
  EXPECT_EQ(first->socket_path(), tmp.path() / "com.velloran.test.sock");

  const LaunchRequest second_launch{{"velloran", "magnet:?xt=urn:btih:1", "a.torrent"}, "/home/u/x"};
  // A launch that was forwarded gets no instance back; a null result is no error here, and the
  // role has to be read to tell the cases apart.
  auto second = SingleInstance::acquire(tmp.path(), "com.velloran.test", second_launch, nullptr, role, error);
  EXPECT_FALSE(second);
  EXPECT_EQ(role, SingleInstance::Role::secondary_forwarded) << error;
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a launch that arrived before the wait began, when the notification
    // has already passed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), second_launch);
  }

  // Once the first is gone, the next launch becomes the running instance.
  first.reset();
  // This works only because the first instance was destroyed before; as long as it lives, it holds
  // the place.
  auto third = SingleInstance::acquire(tmp.path(), "com.velloran.test", {{"velloran"}, "/"}, nullptr, role, error);
  EXPECT_TRUE(third) << error;
  EXPECT_EQ(role, SingleInstance::Role::primary);
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, HolderThatDoesNotAnswerIsNotJoinedByASecondInstance) {
  test::TempFolder tmp;
  ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "runtime").c_str(), 1);  // missing: nobody can listen there
  SingleInstance::Role role{};
  std::string error;
  auto first = SingleInstance::acquire(tmp.path(), "com.velloran.test", {{"v"}, "/"}, nullptr, role, error);
  ASSERT_TRUE(first);
  EXPECT_EQ(role, SingleInstance::Role::primary);
  // Failing to listen does not stop the primary from running, so error can be filled although an
  // instance was returned.
  EXPECT_FALSE(error.empty()) << "the listening failure is told";
  auto second = SingleInstance::acquire(tmp.path(), "com.velloran.test", {{"v"}, "/"}, nullptr, role, error);
  EXPECT_FALSE(second);
  // The second launch finds the place held but has no socket to reach the holder through. It must
  // not become primary, or two instances would work on the same data folder.
  EXPECT_EQ(role, SingleInstance::Role::unreachable);

  // A data folder that does not exist gives failed, not unreachable: nobody holds it, but it
  // cannot be taken either.
  auto elsewhere = SingleInstance::acquire(tmp.path() / "missing-data", "com.velloran.test", {{"v"}, "/"}, nullptr,
                                           role, error);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(role, SingleInstance::Role::failed);
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, GarbageOnTheSocketIsIgnoredAndServingGoesOn) {
  test::TempFolder tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  std::atomic<int> count{0};
  SingleInstance::Role role{};
  std::string error;
  auto first = SingleInstance::acquire(tmp.path(), "com.velloran.test", {{"v"}, "/"}, [&](LaunchRequest) { ++count; },
                                       role, error);
  ASSERT_TRUE(first) << error;

  // A peer that sends something else is dropped without an answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  char answer = 0;
  // A result of 0 means the peer closed the connection; an answer byte would give 1.
  EXPECT_EQ(::recv(fd, &answer, 1, 0), 0);
  ::close(fd);

  EXPECT_TRUE(forward_launch(first->socket_path(), {{"v", "x"}, "/"}, error)) << error;
  for (int i = 0; i < 100 && count < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One call in total: the valid launch arrived after the garbage, and the garbage never reached
  // the callback.
  EXPECT_EQ(count.load(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The client checks who listens before it sends anything: a socket of another user at our
// path gets no arguments and no working folder.
TEST(SingleInstance, LaunchIsNotHandedToASocketOfAnotherUser) {
  test::TempFolder tmp;
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  std::atomic<int> count{0};
  SingleInstance::Role role{};
  std::string error;
  auto first = SingleInstance::acquire(tmp.path(), "com.velloran.test", {{"v"}, "/"}, [&](LaunchRequest) { ++count; },
                                       role, error);
  ASSERT_TRUE(first) << error;
  // Expecting a user id one above our own makes our own socket look foreign, so the test needs no
  // second account.
  EXPECT_FALSE(forward_launch(first->socket_path(), {{"v", "secret"}, "/"}, error, ::getuid() + 1));
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
  EXPECT_TRUE(forward_launch(first->socket_path(), {{"v", "x"}, "/"}, error, ::getuid())) << error;
  for (int i = 0; i < 100 && count < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above stops at the first launch; the extra 50 ms give a wrongly sent one time to show
  // up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count.load(), 1) << "only the launch to our own user's socket arrived";
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace velloran::framework
