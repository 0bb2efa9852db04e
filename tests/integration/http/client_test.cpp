// The client against our own server on loopback: heads, redirects, time limits, refused
// headers, and credentials that must not follow a redirect to another origin.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/transfer_engine.h"
#include "runtime/runtime.h"
#include "test_http_server.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

// Drives HttpClient through whole exchanges and checks both ends: what the caller gets back and
// what the test server recorded as received. Tests put handlers on a TestHttpServer, build a
// client and, except for the last one, go through the fixture's fetch, which sends the request,
// drains the body into a Collect and flattens both results into a Fetched. The coroutines run on
// the fixture's Runtime while the test thread blocks on the result. The last test uses its own
// io_context and engine, because it is about the order in which they end.
struct Collect : BodySink {
  std::string bytes;
  ChunkVerdict on_chunk(std::span<const char> chunk) override {
    bytes.append(chunk.data(), chunk.size());
    return ChunkVerdict::take();
  }
};

// Without a response, head is empty and body and end keep their initial values, so check head or
// error before trusting them. The cancelled flag covers the send alone; a cancel during the body
// shows in end.kind.
struct Fetched {
  std::optional<ResponseHead> head;
  std::string body;
  BodyEnd end;
  std::optional<std::string> error;  // the user's text
  bool cancelled = false;
};

// GoogleTest constructs a new fixture for each test, so no test inherits another's engine or its
// connections.
class ClientTest : public ::testing::Test {
 protected:
  Runtime runtime{2, 1};
  std::shared_ptr<TransferEngine> engine = std::make_shared<TransferEngine>();

  // Blocks until the coroutine has finished, which keeps its reference captures to client,
  // request, cancel and stall valid. An exception thrown inside comes out of get() on the test
  // thread. The one cancel signal serves both the send and the body, while stall reaches the body
  // read only.
  Fetched fetch(const HttpClient& client, HttpRequest request, std::shared_ptr<CancelSignal> cancel = nullptr,
                std::optional<std::chrono::nanoseconds> stall = std::nullopt) {
    return asio::co_spawn(runtime.new_strand(), [&]() -> asio::awaitable<Fetched> {
      Fetched out;
      auto sent = co_await client.send(request, cancel);
      out.cancelled = sent.cancelled;
      if (sent.error) out.error = request_error_text(*sent.error);
      if (!sent.response) co_return out;
      out.head = sent.response->head();
      Collect sink;
      out.end = co_await sent.response->read_body(sink, stall, cancel);
      if (out.end.kind == BodyEnd::Kind::failed) out.error = request_error_text(out.end.error);
      out.body = sink.bytes;
      co_return out;
    }, asio::use_future).get();
  }
  // Passes url as the link the fields belong to as well, so the request counts as going to its own
  // origin and keeps its credentials.
  Fetched get(const HttpClient& client, const std::string& url, RequestFields fields = {}) {
    return fetch(client, request_headers(fields, url, std::nullopt, url));
  }
};

// Registers /r0 to /r(hops-1), each pointing to the next and the last to /end. Starting at /rN
// therefore takes hops - N redirects: with 16 hops, /r1 takes 15.
void redirect_chain(TestHttpServer& server, int hops) {
  for (int i = 0; i < hops; ++i) {
    const auto next = i + 1 == hops ? std::string("/end") : "/r" + std::to_string(i + 1);
    // Redirects with a body of their own: only the last answer's body is the file.
    server.route("/r" + std::to_string(i), [next](const ServerRequest&, Connection& c) {
      // X-Hop appears on the redirects alone, so finding it in the final head would mean that
      // heads of different answers were mixed.
      c.send_head(302, {{"Location", next}, {"Content-Length", "5"}, {"X-Hop", "yes"}});
      c.send("moved");
    });
  }
  server.route("/end", [](const ServerRequest&, Connection& c) {
    c.send_head(200, {{"Content-Length", "2"}});
    c.send("ok");
  });
}

}  // namespace

TEST_F(ClientTest, HeadBodyAndRequestHeadersInOrder) {
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(3 << 20);
  file->options.etag = "W/\"abc\"";
  server.route("/f.bin", serve_file(file));
  auto client = build_http_client(engine, "", "");
  // Three rules in one request: accept joins the line the client sends itself, user-agent loses to
  // the dedicated field, and an empty value is still sent as a header.
  RequestFields fields{"Agent/1", "a=b", {{"accept", "text/plain"}, {"user-agent", "ignored"}, {"x-empty", ""}}};
  const auto got = fetch(*client, request_headers(fields, server.url("/f.bin"), std::nullopt, server.url("/f.bin")));
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->status, 200);
  EXPECT_EQ(got.head->header("etag"), "W/\"abc\"");
  EXPECT_EQ(got.end.kind, BodyEnd::Kind::complete);
  EXPECT_EQ(sha256_hex(got.body), sha256_hex(file->options.body));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("user-agent"), "Agent/1");
  EXPECT_EQ(req.header("accept-encoding"), "identity");
  EXPECT_EQ(req.header("cookie"), "a=b");
  EXPECT_EQ(req.header("x-empty"), "");
  EXPECT_EQ(req.header("range"), std::nullopt);
  int accepts = 0;
  // Counts lines, since a lookup by name compares a single value and would not show that there are
  // two.
  for (const auto& [n, v] : req.headers) accepts += n == "accept";
  EXPECT_EQ(accepts, 2);  // added, not replaced
}

// Pins the limit from both sides: the fifteenth redirect is still followed, the sixteenth ends in
// an error.
TEST_F(ClientTest, RedirectLimit) {
  TestHttpServer server;
  redirect_chain(server, 16);
  auto client = build_http_client(engine, "", "");
  struct Case {
    std::string start;
    std::optional<std::string> error;
  } cases[] = {{"/r1", std::nullopt}, {"/r0", "Too many redirects"}};  // 15 and 16 redirects
  for (const auto& c : cases) {
    const auto got = get(*client, server.url(c.start));
    EXPECT_EQ(got.error, c.error) << c.start;
    if (!c.error) {
      ASSERT_TRUE(got.head);
      EXPECT_EQ(got.head->final_url, server.url("/end"));
      EXPECT_EQ(got.head->status, 200);
      EXPECT_EQ(got.head->header("x-hop"), std::nullopt);
      EXPECT_EQ(got.body, "ok");
    }
  }
}

TEST_F(ClientTest, ConnectFailuresAndTimeouts) {
  TestHttpServer server;
  auto silent = std::make_shared<ServedFile>();
  silent->options.body = "x";
  silent->options.delay_head = 3s;
  server.route("/silent", serve_file(silent));
  HttpClientOptions options;
  // Far below the 3 s the silent route waits before its head, so the client must give up first.
  options.timeouts.read = 500ms;
  auto client = build_http_client(engine, "", "", options);
  // A port nothing listens on: take a free one and close it again.
  std::uint16_t closed_port;
  { TestHttpServer gone; closed_port = gone.port(); }
  EXPECT_EQ(get(*client, "http://127.0.0.1:" + std::to_string(closed_port) + "/").error,
            "Could not connect to the server");
  // The .invalid domain is reserved and never resolves; a failed lookup gives the same text as a
  // refused connection.
  EXPECT_EQ(get(*client, "http://name.invalid/").error, "Could not connect to the server");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(*client, server.url("/silent")).error, "Connection timed out");
  // The bound lies between the 500 ms limit and the 3 s delay: passing it means that the limit,
  // not the server's late answer, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ClientTest, HeaderWithLineBreakIsNeverSent) {
  TestHttpServer server;
  server.route("/x", [](const ServerRequest&, Connection& c) { c.send_head(200, {{"Content-Length", "0"}}); });
  auto client = build_http_client(engine, "", "");
  // A line break in a value, one in a name, and a NUL. The explicit length 3 keeps the bytes from
  // the NUL on, where a plain C string would end after "a".
  const std::pair<std::string, std::string> bad[] = {
      {"x-evil", "a\r\nInjected: yes"}, {"x-evil\nInjected", "v"}, {"x-nul", std::string("a\0b", 3)}};
  for (const auto& [name, value] : bad) {
    RequestFields fields{"UA", std::nullopt, {{name, value}}};
    const auto got = get(*client, server.url("/x"), fields);
    ASSERT_TRUE(got.error);
    EXPECT_NE(got.error->find("Invalid request header"), std::string::npos) << *got.error;
  }
  // The route exists and would have answered, so an empty list shows that the headers were refused
  // before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, CredentialsStayOnTheirOrigin) {
  // Two loopback addresses make two hosts, hence two origins, on one machine.
  TestHttpServer origin("127.0.0.1"), other("127.0.0.2");
  other.route("/file", [](const ServerRequest&, Connection& c) {
    c.send_head(200, {{"Content-Length", "1"}});
    c.send("y");
  });
  origin.route("/start", [&](const ServerRequest&, Connection& c) {
    c.send_head(302, {{"Location", other.url("/file")}, {"Content-Length", "0"}});
  });
  auto client = build_http_client(engine, "", "");
  const auto link = origin.url("/start");
  RequestFields fields{"UA", "session=1", {{"authorization", "Bearer t"}, {"cookie", "c=2"}, {"x-keep", "k"}}};
  // The first request follows the redirect itself; a worker asks the final address directly.
  const auto first = fetch(*client, request_headers(fields, link, ByteRange{0, {}}, link));
  ASSERT_TRUE(first.head);
  EXPECT_EQ(first.body, "y");
  // No redirect happens here, so the credentials can only be dropped by comparing the address
  // asked with the link they were given for.
  const auto worker = fetch(*client, request_headers(fields, first.head->final_url, ByteRange{0, 0}, link));
  ASSERT_TRUE(worker.head);
  const auto at_origin = origin.requests().at(0);
  EXPECT_EQ(at_origin.header("authorization"), "Bearer t");
  // Cookies come from both the field and a header; the test asks only that some cookie arrives,
  // not how the two combine.
  EXPECT_TRUE(at_origin.header("cookie"));
  const auto seen = other.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    EXPECT_EQ(r.header("cookie"), std::nullopt);
    // Ordinary headers still cross origins; only the credentials are held back.
    EXPECT_EQ(r.header("x-keep"), "k");
  }
}

TEST_F(ClientTest, CancelEndsAWaitingRequestAndABody) {
  TestHttpServer server;
  auto slow = std::make_shared<ServedFile>();
  slow->options.body = test_bytes(1 << 20);
  slow->options.rate = 64 * 1024;
  server.route("/slow", serve_file(slow));
  auto late = std::make_shared<ServedFile>();
  late->options.body = "x";
  late->options.delay_head = 5s;
  server.route("/late", serve_file(late));
  auto client = build_http_client(engine, "", "");
  // /late is cancelled while waiting for its head, 5 s away. /slow is cancelled inside its body,
  // which at 64 KiB/s would take 16 s for 1 MiB. The 2 s bound is well below both.
  for (const auto* path : {"/late", "/slow"}) {
    auto cancel = std::make_shared<CancelSignal>();
    std::thread t([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto got = fetch(*client, request_headers({}, server.url(path), std::nullopt, ""), cancel);
    // Joined before the thread object goes out of scope, as destroying a joinable std::thread
    // terminates the program.
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << path;
    // Which of the two is set depends on the stage the cancel hit: the send or the body read.
    EXPECT_TRUE(got.cancelled || got.end.kind == BodyEnd::Kind::cancelled) << path;
  }
}

TEST_F(ClientTest, StallDeadlineCoversOnlyTheBody) {
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(100000);
  file->options.stall_after = 5000;
  // The pause is longer than the 300 ms stall limit given to fetch, so the read ends during it.
  file->options.stall_for = 2s;
  server.route("/f", serve_file(file));
  auto client = build_http_client(engine, "", "");
  const auto got = fetch(*client, request_headers({}, server.url("/f"), std::nullopt, ""), nullptr, 300ms);
  EXPECT_EQ(got.end.kind, BodyEnd::Kind::stalled);
  // What arrived before the stall has been handed to the sink and is not lost.
  EXPECT_EQ(got.body.size(), 5000u);
}

// A response kept after the context whose coroutine read it is gone (a job's last reference let
// go at shutdown) holds nothing of that context: letting go of it, here or on the engine's
// thread, touches no timer of a context that no longer exists. The sanitizer build sees the use
// after free where it did.
TEST_F(ClientTest, AResponseOutlivesTheContextThatAwaitedIt) {
  TestHttpServer server;
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(256 * 1024);
  server.route("/f.bin", serve_file(file));
  const auto request = request_headers(RequestFields{}, server.url("/f.bin"), std::nullopt, server.url("/f.bin"));
  for (const bool read_body : {true, false}) {
    SCOPED_TRACE(read_body ? "the body read" : "the head only");
    // An engine of its own rather than the fixture's, so that it can be ended inside the loop.
    auto own_engine = std::make_shared<TransferEngine>();
    auto client = build_http_client(own_engine, "", "");
    // Declared outside the context's block so that the response survives it.
    std::unique_ptr<HttpResponse> kept;
    BodyEnd end;
    {
      asio::io_context context;
      asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto sent = co_await client->send(request, nullptr);
        if (sent.response && read_body) {
          Collect sink;
          end = co_await sent.response->read_body(sink, std::nullopt, nullptr);
        }
        // Moved out before the coroutine ends; left in sent, the response would be destroyed with
        // the coroutine's frame, while the context still exists.
        kept = std::move(sent.response);
      }, asio::detached);
      context.run();
    }
    ASSERT_TRUE(kept);
    if (read_body) {
      EXPECT_EQ(end.kind, BodyEnd::Kind::complete);
    }
    // The head-only response is aborted on the engine's thread, which lets go of it there; the
    // engine's end joins that thread, so whatever it held is gone before the next case.
    kept.reset();
    // The client goes first: if it still shared the engine, the next reset would not end it.
    client.reset();
    own_engine.reset();
  }
}
