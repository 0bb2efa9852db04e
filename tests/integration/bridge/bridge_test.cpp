/*
 * Drives a running bridge over raw loopback sockets and checks what goes out byte for byte: the
 * file that publishes port and token, the refusals, the connection limits and the reply to each
 * kind of message. A test sets the options it needs, starts the bridge and then sends envelopes
 * through the fixture, or hand-made bytes where the envelope itself is at fault. The timing tests
 * shorten the server's limits or rely on its defaults, and allow a wide margin around the expected
 * time. Effects behind the bridge are checked through the download list, the recorded events and
 * the requests that reached the test's web server.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge_fixture.h"
#include "native_host/bridge_client.h"

namespace velloran::testing {
namespace {

class Bridge : public BridgeFixture {};

// A probe that takes its time: the engine's run stands in as a timer on the runtime.
asio::awaitable<nlohmann::json> answer_later(std::chrono::milliseconds delay) {
  // Waiting on a timer suspends the coroutine without blocking its thread, so the executor can
  // serve other connections in the meantime.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return nlohmann::json{{"info", nullptr}, {"ok", true}};
}

TEST_F(Bridge, BridgeFileIsPrivateAndNewAtEveryStart) {
  start_bridge();
  const auto path = data / "bridge.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must have exactly mode 0600. The folder check below masks with 0077 instead, so it
  // only demands that group and others have no rights.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0) << "the data folder is the user's alone";
  const std::string text = read_file(path);
  // The pattern fixes the key order, the absence of spaces and a token of 64 lowercase hex digits.
  // The comparison after it ties the values to this server and this process.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"port":[0-9]+,"token":"[0-9a-f]{64}","pid":[0-9]+\})"))) << text;
  EXPECT_EQ(text, "{\"port\":" + std::to_string(bridge->port()) + ",\"token\":\"" + bridge->token() +
                      "\",\"pid\":" + std::to_string(::getpid()) + "}");

  // A second start: a new token, the earlier one refused, the earlier file kept as the backup.
  const auto first = bridge;
  // Drops only the fixture's reference. `first` still holds the earlier server, so its token can
  // be compared and its own file removal tried later.
  bridge.reset();
  start_bridge();
  EXPECT_NE(bridge->token(), first->token());
  EXPECT_EQ(read_file(data / "bridge.bak"), text);
  ASSERT_EQ(::stat((data / "bridge.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600) << "the backup holds a token too";
  // Built by hand because request() would put in the new token. exchange() connects to the port of
  // the current bridge, so it is the new server that refuses the old token.
  nlohmann::json envelope{{"msg", {{"type", "ping"}}}, {"origin", kOrigin}, {"token", first->token()}};
  EXPECT_EQ(exchange(envelope.dump() + "\n").bytes, "{\"error\":\"unauthorized\",\"ok\":false}\n");
  first->stop();

  // An orderly exit removes the file of this start only.
  first->remove_bridge_file();
  EXPECT_TRUE(std::filesystem::exists(path));
  bridge->remove_bridge_file();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Bridge, RefusesWhatIsNotOurExtensionAndAddsNothing) {
  // Lowered to 64 KiB so that the 200 KiB body in the table goes over it.
  options.request_cap = 64 * 1024;
  start_bridge();
  const nlohmann::json add{{"type", "add"}, {"url", server.url("/f.bin")}, {"mode", "direct"}};
  const std::string token = bridge->token();
  std::string wrong = token;
  // Changes just the last digit and keeps length and alphabet, so the token can be refused only
  // for its value, not for its form.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  const std::string msg = add.dump();
  // The requests are written as text because a JSON object cannot hold the same key twice, which
  // two of the cases need.
  const struct {
    const char* name;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"wrong token", R"({"msg":)" + msg + R"(,"origin":")" + kOrigin + R"(","token":")" + wrong + "\"}\n",
       R"({"error":"unauthorized","ok":false})"},
      {"missing token", R"({"msg":)" + msg + R"(,"origin":")" + kOrigin + "\"}\n", R"({"error":"bad request","ok":false})"},
      {"foreign origin", R"({"msg":)" + msg + R"(,"origin":"chrome-extension://abcdefghijklmnopabcdefghijklmnop/","token":")" +
                             token + "\"}\n",
       R"({"error":"origin not allowed","ok":false})"},
      {"token given twice", R"({"msg":)" + msg + R"(,"origin":")" + kOrigin + R"(","token":"x","token":")" + token + "\"}\n",
       R"({"error":"bad request","ok":false})"},
      {"repeated key in the message", R"({"msg":{"type":"add","url":"x","url":)" + nlohmann::json(server.url("/f.bin")).dump() +
                                          R"(,"mode":"direct"},"origin":")" + kOrigin + R"(","token":")" + token + "\"}\n",
       R"({"error":"bad request","ok":false})"},
      {"oversized body", R"({"msg":{"type":"add","pad":")" + std::string(200 * 1024, 'x') + "\"}}\n",
       R"({"error":"bad request","ok":false})"},
      {"empty request", "", R"({"error":"bad request","ok":false})"},
  };
  for (const auto& c : cases) {
    // Closing the sending side is what gives the empty request an end. Without it the server would
    // still be waiting for a first byte.
    const RawReply r = exchange(c.bytes, true);
    EXPECT_EQ(r.bytes, c.reply + "\n") << c.name;
  }
  // Counted before the valid add, so a refused request that still added a download would show up
  // here.
  EXPECT_EQ(list_size(), 0u);
  // The same request with the right token adds the download.
  EXPECT_EQ(send(add)["ok"], true);
  EXPECT_EQ(list_size(), 1u);
}

TEST_F(Bridge, ConnectionsBeyondTheCapAreResetUnreadAndTheClientRetries) {
  // Long enough for the idle connections to hold their slots through the checks that expect a
  // refusal, and short enough for the last client run to outlast them: 40 retries at 100 ms come
  // to about 4 seconds against these 3.
  options.read_limit = std::chrono::milliseconds(3000);
  start_bridge();
  std::vector<int> idle;
  for (std::size_t i = 0; i < options.max_connections; ++i) idle.push_back(connect_bridge());
  // connect() returns once the kernel has finished the handshake, which can be before the server
  // accepts. Waiting for the count makes sure that every slot is really taken before the extra
  // client comes.
  ASSERT_TRUE(wait_for([&] { return bridge->connections() == options.max_connections; }));
  const int extra = connect_bridge();
  const nlohmann::json ping{{"type", "ping"}};
  const std::string line = request(ping);
  (void)::send(extra, line.data(), line.size(), MSG_NOSIGNAL);
  const RawReply refused = read_to_end(extra);
  EXPECT_TRUE(refused.bytes.empty());
  ::close(extra);

  // The host's client classifies that as "turned away", retries, and gets through once the idle
  // connections time out.
  const auto exchange_once = native_host::bridge_request(data, kOrigin, ping, std::chrono::seconds(5));
  EXPECT_EQ(exchange_once.outcome, native_host::Exchange::turned_away);
  native_host::ClientTimes times;
  times.retry_pause = std::chrono::milliseconds(100);
  // Counts how often the client asks for the application to be started. It must still be zero
  // after both runs.
  int starts = 0;
  // Turned away to the last retry: the program runs, it is busy, and it is not started again.
  times.retries = 2;
  EXPECT_EQ(native_host::forward_to_app(data, kOrigin, ping, std::chrono::seconds(5), [&] { return ++starts, true; }, times)
                .dump(),
            native_host::kBusyReply);
  times.retries = 40;
  const auto reply = native_host::forward_to_app(data, kOrigin, ping, std::chrono::seconds(5),
                                                 [&] { return ++starts, true; }, times);
  EXPECT_EQ(reply.dump(), R"({"app":"Velloran","ok":true,"version":"1.0.1"})");
  EXPECT_EQ(starts, 0) << "a busy application is not started again";
  for (int fd : idle) {
    EXPECT_TRUE(read_to_end(fd, 5000).bytes.empty()) << "an idle connection ends without a reply";
    ::close(fd);
  }
}

// A connection that says nothing gives its slot back after about two seconds.
TEST_F(Bridge, ASilentConnectionIsClosedSoon) {
  start_bridge();
  const int fd = connect_bridge();
  const auto started = std::chrono::steady_clock::now();
  // Nothing is sent, so the read ends only when the server gives up on the connection. The 10
  // second limit lies well above the 5 seconds allowed below, so a server that never closes fails
  // the upper bound.
  EXPECT_TRUE(read_to_end(fd, 10'000).bytes.empty());
  const auto held = std::chrono::steady_clock::now() - started;
  ::close(fd);
  EXPECT_GE(held, std::chrono::milliseconds(1500));
  EXPECT_LT(held, std::chrono::milliseconds(5000));
}

// With no file descriptor left, the connection waiting in the backlog makes every accept fail at
// once: the loop pauses between attempts instead of spinning, and serves again once it can.
TEST_F(Bridge, OutOfDescriptorsTheAcceptLoopPausesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open a pipe to probe memory before they trust a vtable; with no
  // descriptor left they report every virtual call as a bad object.
  GTEST_SKIP() << "needs a process whose runtime works without free descriptors";
#endif
  // With a pause of 100 ms, one second without descriptors gives about ten failed accepts. The
  // bounds of 3 and 15 below leave room for a slow machine, while a loop without pauses would go
  // far beyond them.
  options.accept_backoff = std::chrono::milliseconds(100);
  start_bridge();
  // Created before the limit is lowered, because socket() itself needs a free descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Duplicating with a minimum of 0 returns the lowest free number. The limit is one above the
  // highest number allowed, so setting it to this value leaves none free: if 12 is the lowest free
  // number, 0 to 11 are in use and 12 is out of range.
  const int lowest_free = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor for anybody in this process
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(bridge->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Needs no new descriptor here, and the kernel completes the handshake into the listen backlog
  // although the server cannot accept. The result is checked only after the limit is restored,
  // since a failed assertion leaves the test at once and the whole process would keep the tight
  // limit.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const auto errors_before = bridge->accept_errors();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto failed = bridge->accept_errors() - errors_before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_GE(failed, 3u) << "the accept never ran out of descriptors";
  EXPECT_LE(failed, 15u) << "the accept loop spun";

  // Sent on the connection that waited in the backlog all along, so a reply shows that it was kept
  // and accepted after the recovery.
  const std::string line = request({{"type", "ping"}});
  ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(read_to_end(client, 5000).bytes, "{\"app\":\"Velloran\",\"ok\":true,\"version\":\"1.0.1\"}\n");
  ::close(client);
}

TEST_F(Bridge, ALineWithoutLineFeedCountsWhenTheClientCloses) {
  start_bridge();
  std::string line = request({{"type", "ping"}});
  // Takes off the line feed that request() adds, so only the closed sending side marks the end.
  line.pop_back();
  EXPECT_EQ(exchange(line, true).bytes, "{\"app\":\"Velloran\",\"ok\":true,\"version\":\"1.0.1\"}\n");
}

TEST_F(Bridge, CutInsideACharacterOrNotUtf8ClosesWithoutReply) {
  options.request_cap = 15;  // 14 bytes, then the first of the two bytes of "é"
  start_bridge();
  EXPECT_EQ(exchange("{\"msg\":\"abcdef\xc3\xa9xyz", true).bytes, "");  // the cap falls inside "é"
  // The byte 0xFF never occurs in UTF-8, so this line is complete but still not text.
  EXPECT_EQ(exchange("\xff\n", true).bytes, "");
}

TEST_F(Bridge, MessagesAndTheirReplies) {
  start_bridge();
  EXPECT_EQ(send({{"type", "ping"}}).dump(), R"({"app":"Velloran","ok":true,"version":"1.0.1"})");
  // The type is matched with its exact case. A missing type, a type that is not a string and a
  // message that is not an object all get the same reply as an unknown one.
  for (const auto* text : {R"({"type":"Ping"})", R"({"type":"PING"})", "{}", "[\"ping\"]", "\"ping\"", R"({"type":1})"})
    EXPECT_EQ(send(nlohmann::json::parse(text)).dump(), R"({"error":"unknown message","ok":false})") << text;

  // The reply must carry these values unchanged, including the spaces around the site, and it
  // reports captureAllTypes under the key captureAll.
  settings([](Settings& s) {
    s.captureAllTypes = false;
    s.captureExtensions = "zip rar";
    s.excludedSites = " a.example ";
    s.showVideoButton = true;
  });
  EXPECT_EQ(send({{"type", "settings"}}).dump(),
            R"({"captureAll":false,"captureExtensions":"zip rar","excludedSites":" a.example ","ok":true,"showVideoButton":true})");

  EXPECT_EQ(send({{"type", "focus"}}).dump(), R"({"ok":true})");
  ASSERT_FALSE(bridge_events_seen().empty());
  EXPECT_EQ(bridge_events_seen().back().first, "app:focus");

  // The first probe fails on the link itself. The second has a well-formed link and gets as far as
  // the missing engine.
  EXPECT_EQ(send({{"type", "probe"}, {"url", "not a link"}}).dump(), R"({"error":"invalid link","ok":false})");
  EXPECT_EQ(send({{"type", "probe"}, {"url", "https://video.example/watch?v=1"}}).dump(),
            R"({"error":"The video engine (yt-dlp) is missing: install the yt-dlp package.","ok":false})");
  // A missing link counts as an empty one, while a link of the wrong type makes the whole add
  // request invalid.
  EXPECT_EQ(send({{"type", "add"}}).dump(), R"({"error":"Link is empty","ok":false})");
  EXPECT_EQ(send({{"type", "add"}, {"url", 5}}).dump(), R"({"error":"bad add request","ok":false})");
}

TEST_F(Bridge, DirectAddCompletesWithTheBrowsersCookiesForThatDownloadOnly) {
  start_bridge();
  const auto file = serve("/file.bin", 300'000);
  serve("/other.bin", 1000, 2);
  const auto reply = send({{"type", "add"}, {"url", server.url("/file.bin")}, {"cookies", "sid=abc"},
                           {"referrer", "https://page.example/"}, {"mode", "direct"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["queued"], true);
  const std::string id = reply["id"];
  ASSERT_TRUE(wait_status(id, DownloadStatus::Completed));
  // Added through the fixture and not through the bridge, so it has no cookies of its own. Any
  // cookie on its requests would have leaked from the first download.
  const auto other = add("/other.bin");
  ASSERT_TRUE(wait_status(other.id, DownloadStatus::Completed));
  bool saw_cookie = false;
  for (const auto& r : server.requests()) {
    if (r.target == "/file.bin") {
      // One download may make several requests. The cookie has to be on at least one of them, the
      // referrer on each.
      saw_cookie = saw_cookie || r.header("cookie") == "sid=abc";
      EXPECT_EQ(r.header("referer"), "https://page.example/");
    } else {
      EXPECT_FALSE(r.header("cookie")) << r.target;
    }
  }
  EXPECT_TRUE(saw_cookie);
}

TEST_F(Bridge, ASlowMessageDoesNotHoldUpOthers) {
  // Not a coroutine lambda: its captures would die with the callable while the probe runs.
  options.probe = [](std::shared_ptr<Manager>, bridge::ProbeRequest) { return answer_later(std::chrono::seconds(2)); };
  start_bridge();
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    EXPECT_EQ(send({{"type", "probe"}, {"url", "https://h.example/v"}})["ok"], true);
    slow_done = true;
  });
  // Gives the probe time to reach the server, and is far shorter than its 2 seconds, so the ping
  // arrives while the probe is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(send({{"type", "ping"}})["ok"], true);
  EXPECT_FALSE(slow_done) << "the ping was answered while the probe still ran";
  slow.join();
}

}  // namespace
}  // namespace velloran::testing
