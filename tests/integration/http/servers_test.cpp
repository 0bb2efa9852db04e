// The engine against real servers on loopback: nginx over HTTP and over TLS with a throw-away
// authority, tinyproxy with basic authentication, and SOCKS 4, 4a, 5 and 5h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/driver.h"
#include "http/proxy.h"
#include "http/transfer_engine.h"
#include "loopback_services.h"
#include "runtime/runtime.h"
#include "socks_server.h"
#include "test_http_server.h"
#include "support/need_tool.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vl-servers-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "www");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string publish(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / "www" / name, std::ios::binary) << bytes;
    return sha256_hex(bytes);
  }

  HttpOutcome download(std::shared_ptr<HttpClient> client, const std::string& url, std::uint32_t connections) {
    HttpTransfer t;
    t.download_id = "d";
    t.url = url;
    t.request.user_agent = "VelloranTest";
    t.part_path = (dir / "out.vlpart").string();
    t.connections = connections;
    t.client = std::move(client);
    t.limiter = std::make_shared<SpeedLimiter>(0);
    t.live = std::make_shared<LiveTransfer>();
    t.cancel = std::make_shared<CancelSignal>();
    return asio::co_spawn(runtime.new_strand(), download_http(std::move(t)), asio::use_future).get();
  }

  Runtime runtime{2, 2};
  std::shared_ptr<TransferEngine> engine = std::make_shared<TransferEngine>();
  fs::path dir;
};

}  // namespace

TEST_F(ServersTest, NginxPlainAndTls) {
  VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
  const auto sum = publish("big.bin", test_bytes(64 * MiB + 7));
  TestCertificates certs;
  ASSERT_TRUE(make_test_certificates(dir / "tls", certs));
  Nginx plain(dir / "www");
  Nginx secure(dir / "www", &certs);
  ASSERT_TRUE(plain.running());
  ASSERT_TRUE(secure.running());

  auto direct = build_http_client(engine, "", "");
  HttpClientOptions trusting;
  trusting.ca_file = certs.ca.string();
  auto with_ca = build_http_client(engine, "", "", trusting);
  struct Case {
    const char* name;
    std::shared_ptr<HttpClient> client;
    std::string url;
    std::uint32_t connections;
    std::string error;
  } cases[] = {
      {"plain, 8 connections", direct, plain.url("/big.bin"), 8, ""},
      {"plain, one connection", direct, plain.url("/big.bin"), 1, ""},
      {"TLS with our authority", with_ca, secure.url("/big.bin"), 8, ""},
      {"TLS without it is refused", direct, secure.url("/big.bin"), 8,
       "The server's certificate is not trusted: SSL certificate problem: unable to get local issuer certificate"},
      {"missing file", direct, plain.url("/nothing"), 8, "File not found on the server (404)."},
  };
  for (const auto& c : cases) {
    const auto outcome = download(c.client, c.url, c.connections);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    if (c.error.empty()) {
      ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name;
      EXPECT_EQ(sha256_file(outcome.part_path), sum) << c.name;
    }
  }
}

namespace {

// A plain GET of `path` from 127.0.0.1:`port` (nginx's status page), the whole answer.
std::string get_plain(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const auto request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

// Over TLS on loopback the server is far faster than one side's decryption: every connection has
// its next bytes waiting, and any request cut short (an open first request meeting the next
// range, a range split or helped while its rest was already on its way) leaves megabytes sent for
// nothing. The authority file is read once for all the connections, not once for each.
TEST_F(ServersTest, TlsOnEightConnectionsSendsEachByteOnceAndReadsTheAuthorityOnce) {
  VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
  const std::uint64_t size = 64 * MiB;
  const auto sum = publish("big.bin", test_bytes(size));
  TestCertificates certs;
  ASSERT_TRUE(make_test_certificates(dir / "tls", certs));
  const auto sent_log = dir / "sent.log";
  const auto status_port = free_port();
  Nginx secure(dir / "www", &certs, "access_log " + sent_log.string() + " sent;",
               "log_format sent '$bytes_sent';\n  server { listen 127.0.0.1:" + std::to_string(status_port) +
                   "; location = /status { stub_status; } }");
  ASSERT_TRUE(secure.running());

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes are watched too: identical events in a row would be read as one.
  ASSERT_GE(::inotify_add_watch(watch, certs.ca.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  HttpClientOptions trusting;
  trusting.ca_file = certs.ca.string();
  const auto outcome = download(build_http_client(engine, "", "", trusting), secure.url("/big.bin"), 8);
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sum);
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      opens += (event->mask & IN_OPEN) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);

  // A request is logged once it ends; a cut one once nginx sees its connection go. Only the
  // status request itself is still being answered when every other has ended.
  for (;;) {
    if (get_plain(status_port, "/status").find("Writing: 1 ") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  std::uint64_t sent = 0;
  int requests = 0;
  std::ifstream log(sent_log);
  for (std::uint64_t bytes; log >> bytes; ++requests) sent += bytes;
  ASSERT_GT(requests, 0);
  // Each answer's head is a few hundred bytes; the bodies are the file once, and at most 2 %
  // more where a slow range was shared. An instrumented build is no measure of this: slowed
  // several times over beside the server on a small machine, its connections wait on a server
  // that waits on them, and the shares it then makes are the slowness's, not the engine's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool measures = false;
#else
  constexpr bool measures = true;
#endif
  if (measures) {
    EXPECT_LE(static_cast<double>(sent), 1.02 * static_cast<double>(size) + 1024.0 * requests)
        << requests << " requests sent " << sent << " bytes for a file of " << size;
  }
}

TEST_F(ServersTest, TlsConnectionOfALaterDownloadResumesTheSessionOfAnEarlierOne) {
  VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
  const auto sum = publish("small.bin", test_bytes(256 * 1024));
  TestCertificates certs;
  ASSERT_TRUE(make_test_certificates(dir / "tls", certs));
  const auto log_path = dir / "reused.log";
  // Every answer closes its connection, so the second download needs a connection of its own;
  // the server keeps the sessions it gives (without a cache nginx names them but cannot resume one).
  Nginx secure(dir / "www", &certs,
               "access_log " + log_path.string() + " reused; keepalive_timeout 0; ssl_session_cache builtin:100;",
               "log_format reused '$ssl_session_reused';");
  ASSERT_TRUE(secure.running());
  HttpClientOptions trusting;
  trusting.ca_file = certs.ca.string();
  const auto client = build_http_client(engine, "", "", trusting);
  for (int i = 0; i < 2; ++i) {
    const auto outcome = download(client, secure.url("/small.bin"), 1);
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sum);
    fs::remove(outcome.part_path);
  }
  // nginx logs a request once it has ended it, which may come after the download's end.
  std::vector<std::string> lines;
  for (int wait = 0; wait < 100 && lines.size() < 2; ++wait) {
    if (wait > 0) std::this_thread::sleep_for(20ms);
    lines.clear();
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  // "." for a full handshake, "r" for a resumed session.
  EXPECT_EQ(lines[0], ".");
  EXPECT_EQ(lines[1], "r");
}

TEST_F(ServersTest, HttpProxyWithBasicAuthentication) {
  VL_NEED_TOOL(TinyProxy::available(), "tinyproxy is not installed");
  TinyProxy proxy("velloran", "s3cret");
  ASSERT_TRUE(proxy.running());
  // The origin is 127.0.0.2 so that the usual bypass list (localhost 127.0.0.1) does not catch it.
  TestHttpServer origin("127.0.0.2");
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(3 * MiB);
  origin.route("/f", serve_file(file));
  const auto address = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    ProxySettings settings;
    bool done;
  } cases[] = {
      {"credentials from the settings", {"manual", address, "velloran", "s3cret"}, true},
      {"wrong password", {"manual", address, "velloran", "nope"}, false},
  };
  for (const auto& c : cases) {
    const auto before = origin.requests().size();
    auto client = build_http_client(engine, system_proxy(c.settings), "localhost 127.0.0.1");
    const auto outcome = download(client, origin.url("/f"), 4);
    EXPECT_EQ(outcome.kind == HttpOutcome::Kind::done, c.done) << c.name << ": " << outcome.error;
    if (c.done) {
      EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
      EXPECT_GT(origin.requests().size(), before) << c.name;
    } else {
      EXPECT_EQ(origin.requests().size(), before) << c.name;
    }
  }
}

// A login the proxy refuses is one sentence, whichever way the proxy says so, and the download
// ends at once: an HTTP proxy's 407 to a plain request, its refusal of CONNECT for an https
// address (tinyproxy answers a wrong password there with 401, a missing one with 407), a SOCKS5
// proxy that rejects the user name and password or wants a login it was not given.
TEST_F(ServersTest, ProxyLoginRefusedIsOneFinalSentence) {
  VL_NEED_TOOL(TinyProxy::available(), "tinyproxy is not installed");
  TinyProxy http_proxy("velloran", "s3cret");
  ASSERT_TRUE(http_proxy.running());
  SocksServer socks("velloran", "s3cret");
  TestHttpServer origin("127.0.0.2");
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(MiB);
  origin.route("/f", serve_file(file));
  const auto http_at = "127.0.0.1:" + std::to_string(http_proxy.port());
  const auto socks_at = "socks5://127.0.0.1:" + std::to_string(socks.port());
  const std::string refused(kProxyLoginRefused);
  struct Case {
    const char* name;
    ProxySettings settings;
    std::string url;
    std::string error;  // empty: the download is done
  } cases[] = {
      {"HTTP proxy, plain request, no login", {"manual", http_at, "", ""}, origin.url("/f"), refused},
      {"HTTP proxy, CONNECT, wrong password", {"manual", http_at, "velloran", "nope"}, "https://127.0.0.2:1/f", refused},
      {"HTTP proxy, CONNECT, no login", {"manual", http_at, "", ""}, "https://127.0.0.2:1/f", refused},
      {"SOCKS5, wrong password", {"manual", socks_at, "velloran", "nope"}, origin.url("/f"), refused},
      {"SOCKS5, no login given", {"manual", socks_at, "", ""}, origin.url("/f"), refused},
      {"SOCKS5, right login", {"manual", socks_at, "velloran", "s3cret"}, origin.url("/f"), ""},
  };
  for (const auto& c : cases) {
    const auto served = origin.requests().size();
    const auto outcome = download(build_http_client(engine, system_proxy(c.settings), ""), c.url, 4);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.name;
      EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.name;
    } else {
      EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.name;
      EXPECT_EQ(origin.requests().size(), served) << c.name << ": the origin was reached";
    }
  }
  EXPECT_GE(socks.refused_logins(), 2);
}

TEST_F(ServersTest, SocksVersionsAndWhoResolvesTheName) {
  TestHttpServer origin("127.0.0.1");
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(2 * MiB + 3);
  origin.route("/f", serve_file(file));
  const auto url = "http://localhost:" + std::to_string(origin.port()) + "/f";
  struct Case {
    const char* scheme;
    int version;
    bool by_name;
  } cases[] = {{"socks4", 4, false}, {"socks4a", 4, true}, {"socks5", 5, false}, {"socks5h", 5, true}};
  for (const auto& c : cases) {
    SocksServer socks;
    auto client = build_http_client(engine, std::string(c.scheme) + "://127.0.0.1:" + std::to_string(socks.port()), "");
    const auto outcome = download(client, url, 2);
    ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << c.scheme << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(file->options.body)) << c.scheme;
    const auto seen = socks.requests();
    ASSERT_FALSE(seen.empty()) << c.scheme;
    for (const auto& r : seen) {
      EXPECT_EQ(r.version, c.version) << c.scheme;
      EXPECT_EQ(r.by_name, c.by_name) << c.scheme << " " << r.host;
      if (c.by_name) {
        EXPECT_EQ(r.host, "localhost") << c.scheme;
      }
    }
  }
}

TEST_F(ServersTest, BypassListGoesDirect) {
  SocksServer socks;
  TestHttpServer near("127.0.0.1"), far("127.0.0.2");
  for (auto* server : {&near, &far})
    server->route("/x", [](const ServerRequest&, Connection& c) {
      c.send_head(200, {{"Content-Length", "1"}});
      c.send("x");
    });
  const auto proxy = "socks5://127.0.0.1:" + std::to_string(socks.port());
  struct Case {
    const char* name;
    std::string bypass;
    int proxied;  // of the two requests, how many went through the proxy
  } cases[] = {
      {"default list", "localhost 127.0.0.1", 1},
      {"a range in CIDR form", "127.0.0.0/30", 0},
      {"a star matches every host", "example.org, *;", 0},
      {"no list", "", 2},
  };
  for (const auto& c : cases) {
    const auto before = socks.requests().size();
    auto client = build_http_client(engine, proxy, c.bypass);
    for (auto* server : {&near, &far}) {
      auto sent = asio::co_spawn(runtime.new_strand(), client->send(request_headers({}, server->url("/x"), {}, ""), nullptr),
                                 asio::use_future).get();
      EXPECT_TRUE(sent.response) << c.name;
    }
    EXPECT_EQ(static_cast<int>(socks.requests().size() - before), c.proxied) << c.name;
  }
  // A host by its name: "*.localhost" and ".localhost" cover its sub-domains as "localhost"
  // does (curl reads the first not at all).
  const auto named = "http://files.localhost:" + std::to_string(near.port()) + "/x";
  for (const char* bypass : {"*.localhost", ".localhost", "localhost", "[::1] *.LOCALHOST"}) {
    const auto before = socks.requests().size();
    auto client = build_http_client(engine, proxy, bypass);
    auto sent = asio::co_spawn(runtime.new_strand(), client->send(request_headers({}, named, {}, ""), nullptr),
                               asio::use_future).get();
    EXPECT_TRUE(sent.response) << bypass;
    EXPECT_EQ(socks.requests().size(), before) << bypass << ": went through the proxy";
  }
}

// A certificate that does not verify fails at once with a sentence that names curl's reason; a
// handshake that fails for another reason is still a failure to connect.
TEST_F(ServersTest, UntrustedCertificatesSayWhy) {
  VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
  publish("f.bin", test_bytes(1000));
  TestCertificates self_signed, expired;
  ASSERT_TRUE(make_test_certificates(dir / "self", self_signed, ServerCertificate::self_signed));
  ASSERT_TRUE(make_test_certificates(dir / "expired", expired, ServerCertificate::expired));
  Nginx plain(dir / "www");
  Nginx self_signed_server(dir / "www", &self_signed);
  Nginx expired_server(dir / "www", &expired);
  ASSERT_TRUE(plain.running() && self_signed_server.running() && expired_server.running());
  HttpClientOptions trusting;
  trusting.ca_file = expired.ca.string();  // the authority is trusted, the certificate has expired
  struct Case {
    const char* name;
    std::shared_ptr<HttpClient> client;
    std::string url;
    std::string error;
  } cases[] = {
      {"self-signed", build_http_client(engine, "", ""), self_signed_server.url("/f.bin"),
       "The server's certificate is not trusted: SSL certificate problem: self-signed certificate"},
      {"expired", build_http_client(engine, "", "", trusting), expired_server.url("/f.bin"),
       "The server's certificate is not trusted: SSL certificate problem: certificate has expired"},
      {"TLS to a plain port", build_http_client(engine, "", ""),
       "https://127.0.0.1:" + std::to_string(plain.port()) + "/f.bin", "Could not connect to the server"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = download(c.client, c.url, 4);
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
}

// Two nodes behind an nginx balancer that hold the same bytes under different validators: nginx
// nodes whose copies are an hour apart, Apache nodes whose ETag holds the inode. Each range asks
// If-Range with the first answer's ETag; the node that does not know it answers with its whole
// file, which is not written, and the range is asked again. The download completes
// byte-identical, within three times the time of a balancer of one node.
TEST_F(ServersTest, BalancedNodesWhoseValidatorsDifferComplete) {
  VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
  VL_NEED_TOOL(Apache::available(), "apache2 is not installed");
  const auto bytes = test_bytes(16 * MiB + 3, 7);
  const auto sum = sha256_hex(bytes);
  const auto node_root = [&](const std::string& name, std::chrono::hours age) {
    const auto root = dir / name;
    fs::create_directories(root);
    std::ofstream(root / "f.bin", std::ios::binary) << bytes;
    fs::last_write_time(root / "f.bin", fs::file_time_type::clock::now() - age);
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    return root;
  };
  // Every connection of the balancer gets 1 MB/s (after a first second at full speed), so that
  // the time is the connections' and not the machine's.
  const auto balancer = [&](const std::vector<std::uint16_t>& ports) {
    std::string upstream = "upstream nodes {\n";
    for (const auto p : ports) upstream += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
    upstream += "    keepalive 16;\n  }\n";
    return std::make_unique<Nginx>(dir / "www", nullptr,
                                   "    location / {\n      proxy_pass http://nodes;\n      proxy_http_version 1.1;\n"
                                   "      proxy_set_header Connection \"\";\n"
                                   "      limit_rate 1m;\n    }\n",
                                   upstream);
  };
  auto client = build_http_client(engine, "", "");
  const auto timed = [&](const std::string& url, const std::string& name) {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = download(client, url, 8);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::done) << name << ": " << outcome.error;
    EXPECT_EQ(sha256_file(outcome.part_path), sum) << name;
    std::cout << name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    return took;
  };
  // A balancer of node a alone, then of both nodes.
  const auto compare = [&](const ChildServer& a, const ChildServer& b, const std::string& kind) {
    ASSERT_TRUE(a.running() && b.running()) << kind;
    const auto one = balancer({a.port()});
    const auto both = balancer({a.port(), b.port()});
    ASSERT_TRUE(one->running() && both->running()) << kind;
    const auto alone = timed(one->url("/f.bin"), kind + ", one node");
    const auto balanced = timed(both->url("/f.bin"), kind + ", two nodes");
    EXPECT_LT(balanced, 3 * alone) << kind;
  };

  // nginx nodes whose copies differ only in their time.
  {
    Nginx a(node_root("a", std::chrono::hours(2)));
    Nginx b(node_root("b", std::chrono::hours(1)));
    compare(a, b, "nginx");
  }
  // Apache nodes with FileETag INode MTime Size: one time, two inodes.
  {
    const auto root_a = node_root("c", std::chrono::hours(1));
    const auto root_b = dir / "d";
    fs::create_directories(root_b);
    fs::copy_file(root_a / "f.bin", root_b / "f.bin");
    fs::last_write_time(root_b / "f.bin", fs::last_write_time(root_a / "f.bin"));
    Apache a(root_a, "FileETag INode MTime Size");
    Apache b(root_b, "FileETag INode MTime Size");
    compare(a, b, "Apache");
  }
}

// Twisted's static server names its file by the file's time alone and answers ranges whatever
// If-Range says. A file replaced by another of the same size while the download is paused is
// served, a moment later, with a Last-Modified of the answer's own second: too fresh to send as
// If-Range, but not the date stored with the bytes. The resume starts over, and the file is
// wholly the new one.
TEST_F(ServersTest, FileReplacedWhilePausedOnTwistedStartsOver) {
  VL_NEED_TOOL(TwistedStatic::available(), "python3-twisted is not installed");
  struct Host : TransferRecordHost {
    std::mutex mutex;
    std::vector<ResponseProbe> probes;
    std::vector<std::string> notices;
    std::optional<std::string> apply_first_answer(const std::string&, const ResponseProbe& probe,
                                                  const std::optional<std::string>& notice) override {
      std::lock_guard lock(mutex);
      probes.push_back(probe);
      if (notice) notices.push_back(*notice);
      return std::nullopt;
    }
  } host;
  const auto size = 8 * MiB;
  const auto old_bytes = test_bytes(size, 21);
  const auto new_bytes = test_bytes(size, 22);
  publish("f.bin", old_bytes);
  fs::last_write_time(dir / "www" / "f.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
  TwistedStatic server(dir / "www");
  ASSERT_TRUE(server.running());
  auto client = build_http_client(engine, "", "");
  const auto transfer = [&](std::uint64_t kbps) {
    HttpTransfer t;
    t.download_id = "d";
    t.url = server.url("/f.bin");
    t.request.user_agent = "VelloranTest";
    t.part_path = (dir / "out.vlpart").string();
    t.connections = 3;
    t.client = client;
    t.limiter = std::make_shared<SpeedLimiter>(kbps);
    t.live = std::make_shared<LiveTransfer>();
    t.cancel = std::make_shared<CancelSignal>();
    t.host = &host;
    return t;
  };
  // Paused at 40 %.
  auto first = transfer(8 * 1024);
  auto live = first.live;
  auto cancel = first.cancel;
  std::thread pauser([&] {
    while (live->downloaded.load() < size * 2 / 5) std::this_thread::sleep_for(1ms);
    cancel->cancel();
  });
  const auto paused = asio::co_spawn(runtime.new_strand(), download_http(std::move(first)), asio::use_future).get();
  pauser.join();
  ASSERT_EQ(paused.kind, HttpOutcome::Kind::cancelled) << paused.error;
  ASSERT_EQ(host.probes.size(), 1u);
  ASSERT_TRUE(host.probes[0].last_modified);

  // Replaced by a file of the same size, and resumed at once.
  publish("f.bin.new", new_bytes);
  fs::rename(dir / "www" / "f.bin.new", dir / "www" / "f.bin");
  auto second = transfer(0);
  second.segments = live->segment_snapshot();
  second.total = size;
  second.last_modified = host.probes[0].last_modified;
  ASSERT_GT(bytes_present(second.segments), 0u);
  const auto outcome = asio::co_spawn(runtime.new_strand(), download_http(std::move(second)), asio::use_future).get();
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(sha256_file(outcome.part_path), sha256_hex(new_bytes));
  ASSERT_EQ(host.notices.size(), 1u);
}

// The npm registry's static server answers "bytes=0-" of an empty file 416 without a size, and
// the plain request "200, Content-Length: 0": a new download of it is done at once, empty.
TEST_F(ServersTest, EmptyFileOfTheNpmStaticServer) {
  const auto package = fs::path(VELLORAN_SOURCE_DIR) / "tests" / "fixtures" / "npm_servers";
  VL_NEED_TOOL(NpmHttpServer::available(package), "the npm http-server package is not installed (scripts/setup)");
  publish("empty.txt", "");
  NpmHttpServer server(package, dir / "www");
  ASSERT_TRUE(server.running());
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = download(build_http_client(engine, "", ""), server.url("/empty.txt"), 4);
  ASSERT_EQ(outcome.kind, HttpOutcome::Kind::done) << outcome.error;
  EXPECT_EQ(outcome.bytes, 0u);
  EXPECT_EQ(fs::file_size(outcome.part_path), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
