/*
 * Runs a headless Chromium with a test extension and follows its messages through the native
 * messaging host to the fixture's bridge. The test writes a list of steps into the extension's
 * configuration, the extension posts the collected replies to a small local HTTP listener, and the
 * test then checks them against downloads, files and the requests the test server saw. The
 * listener has to exist before the browser starts, because its port is part of that configuration.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <openssl/evp.h>

#include "bridge_fixture.h"
#include "nm_register/nm_register.h"
#include "support/need_tool.h"

namespace velloran::testing {
namespace {

// Lower-case hex, two digits for each byte, high half first: 0x4f becomes "4f". Comparing digests
// keeps a failed comparison from printing whole file bodies.
std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) (out += hex[md[i] >> 4]) += hex[md[i] & 15];
  return out;
}

// Takes one HTTP POST on 127.0.0.1 and keeps its body: where the extension reports.
class Reporter {
 public:
  Reporter() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the kernel pick a free one, and getsockname then reads
    // back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
  }
  ~Reporter() { ::close(fd); }

  // The body of the first POST, or nothing within `limit`.
  std::optional<std::string> wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // The short poll returns regularly so that the loop can check the deadline. `limit` governs
      // the wait for connections; one already accepted is read to its end, with up to five seconds
      // allowed between pieces.
      if (::poll(&p, 1, 500) <= 0) continue;
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[65536];
      std::size_t body_at = std::string::npos, length = 0;
      while (true) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        // The whole buffer is searched after each read, so a blank line split between two reads is
        // still found. With it at offset 96, the body starts at 100, and a content length of 250
        // ends the reading at 350 bytes.
        if (body_at == std::string::npos && (body_at = in.find("\r\n\r\n")) != std::string::npos) {
          body_at += 4;
          std::string head = in.substr(0, body_at);
          // Header names are case-insensitive, so the search runs on a lower-case copy and the
          // body is left as it came.
          for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const auto cl = head.find("content-length:");
          // 15 is the length of "content-length:". stoul skips the space after it and stops at the
          // line end.
          length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
        }
        if (body_at != std::string::npos && in.size() >= body_at + length) break;
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
      (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      ::close(c);
      // Anything but a POST has been answered too, but the loop goes on to the next connection.
      if (in.starts_with("POST") && body_at != std::string::npos) return in.substr(body_at, length);
    }
    return std::nullopt;
  }

  int fd = -1;
  std::uint16_t port = 0;
};

class Chromium : public BridgeFixture {
 protected:
  pid_t browser = -1;

  void TearDown() override {
    // The browser leads its own process group, so the negative pid also reaches its helper
    // processes. Without the check, the initial -1 would turn into a signal to process 1.
    if (browser > 0) {
      ::kill(-browser, SIGKILL);
      ::waitpid(browser, nullptr, 0);
    }
    BridgeFixture::TearDown();
  }

  // Starts headless Chromium with a copy of the test extension that runs `steps`.
  void launch(const nlohmann::json& steps, std::uint16_t report_port) {
    const auto profile = root / "profile";
    const auto extension = root / "extension";
    const auto xdg = root / "xdg";
    std::filesystem::create_directories(profile / "NativeMessagingHosts");
    std::filesystem::create_directories(xdg);
    // The host takes its data folder from XDG_DATA_HOME plus "Velloran"; the link leads it to the
    // fixture's data, where the running bridge is described.
    std::filesystem::create_directory_symlink(data, xdg / "Velloran");
    std::filesystem::copy(VELLORAN_TEST_EXTENSION, extension, std::filesystem::copy_options::recursive);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // browser starts.
    std::ofstream(extension / "config.json")
        << nlohmann::json{{"steps", steps}, {"report", "http://127.0.0.1:" + std::to_string(report_port) + "/report"}}.dump();
    // With its own user data folder, Chromium looks there for the manifests of native messaging
    // hosts.
    std::ofstream(profile / "NativeMessagingHosts" / "com.velloran.host.json") << chromium_manifest(VELLORAN_PROGRAM);

    // Newer builds can ignore --load-extension; turning off the feature named here keeps that
    // switch working.
    std::vector<std::string> args{"/usr/bin/chromium",
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-features=DisableLoadExtensionCommandLineSwitch",
                                  "--user-data-dir=" + profile.string(),
                                  "--disable-extensions-except=" + extension.string(),
                                  "--load-extension=" + extension.string(),
                                  "about:blank"};
    // Built from nothing rather than from the test's environment, so no display or bus address is
    // passed on to the browser.
    std::vector<std::string> env{"HOME=" + root.string(), "XDG_DATA_HOME=" + xdg.string(),
                                 "XDG_CONFIG_HOME=" + (root / "config").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Kept so that a missing report can be explained: the test prints this log when the extension
    // stays silent.
    posix_spawn_file_actions_addopen(&actions, 2, (root / "chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which TearDown relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(posix_spawn(&browser, argv[0], &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Gives back a reference into `results`, which must outlive it. An unknown name gives a static
  // null, so a missing step shows up as a failed comparison.
  static const nlohmann::json& reply_of(const nlohmann::json& results, const std::string& name) {
    for (const auto& r : results)
      if (r["name"] == name) return r["reply"];
    static const nlohmann::json none;
    return none;
  }
};

TEST_F(Chromium, TheExtensionsMessagesGoThroughTheHostToTheApplication) {
  VL_NEED_TOOL(std::filesystem::exists("/usr/bin/chromium"), "/usr/bin/chromium is not installed");
  // With the popup on, an add without a mode is expected to be staged, while the "direct" one
  // starts at once. The extension list is a recognisable value to find again in the settings
  // reply.
  settings([](Settings& s) {
    s.showAddPopup = true;
    s.captureExtensions = "zip iso";
  });
  start_bridge();
  const auto file = serve("/file.bin", 700'000, 3);
  const auto staged_file = serve("/staged.bin", 200'000, 4);
  serve("/cancel.bin", 1000, 5);
  Reporter reporter;
  const std::string base = server.url("/");
  // The names are the keys by which reply_of finds each answer. The "port" step sends two messages
  // over one connection, so its reply is an array in the same order.
  const nlohmann::json steps = nlohmann::json::array({
      {{"name", "ping"}, {"message", {{"type", "ping"}}}},
      {{"name", "port"}, {"port", nlohmann::json::array({{{"type", "ping"}}, {{"type", "settings"}}})}},
      {{"name", "focus"}, {"message", {{"type", "focus"}}}},
      {{"name", "settings"}, {"message", {{"type", "settings"}}}},
      {{"name", "probe"}, {"message", {{"type", "probe"}, {"url", server.url("/video")}}}},
      {{"name", "direct"},
       {"cookie", {{"url", base}, {"name", "sid"}, {"value", "from-the-browser"}}},
       {"message", {{"type", "add"}, {"url", server.url("/file.bin")}, {"mode", "direct"}}}},
      {{"name", "staged"}, {"message", {{"type", "add"}, {"url", server.url("/staged.bin")}}}},
      {{"name", "cancelled"}, {"message", {{"type", "add"}, {"url", server.url("/cancel.bin")}}}},
  });
  launch(steps, reporter.port);
  const auto report = reporter.wait(std::chrono::seconds(90));
  ASSERT_TRUE(report) << "no report from the extension; chromium said: " << read_file(root / "chromium.log");
  const auto results = nlohmann::json::parse(*report);

  EXPECT_EQ(reply_of(results, "ping"), nlohmann::json::parse(R"({"app":"Velloran","ok":true,"version":"1.0.1"})"));
  const auto& port = reply_of(results, "port");
  // Stops the test before the indexing below, which needs both entries to exist. A missing step
  // gives null, whose size is 0.
  ASSERT_GE(port.size(), 2u) << port.dump();
  EXPECT_EQ(port[0]["app"], "Velloran");
  EXPECT_EQ(port[1]["captureExtensions"], "zip iso");
  EXPECT_EQ(reply_of(results, "focus"), nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(reply_of(results, "settings")["captureAll"], true);
  // Without the video engine the probe names the package to install; with it, it answers with info.
  const auto& probe = reply_of(results, "probe");
  EXPECT_TRUE(probe["ok"] == true ||
              probe["error"] == "The video engine (yt-dlp) is missing: install the yt-dlp package.")
      << probe.dump();

  // The direct add completes with the browser's cookie, sent for that download only.
  const auto& direct = reply_of(results, "direct");
  ASSERT_EQ(direct["ok"], true) << direct.dump();
  const std::string id = direct["id"];
  ASSERT_TRUE(wait_status(id, DownloadStatus::Completed));
  // The new variable hides the fixture's method of the same name, even in its own initialiser,
  // hence `this->`.
  const auto record = *this->record(id);
  EXPECT_EQ(sha256(read_file(std::filesystem::path(record.dir) / record.fileName)), sha256(file->options.body));

  // The staged ones wait for the popup: one confirmed and completed, one cancelled.
  const auto& staged = reply_of(results, "staged");
  const auto& cancelled = reply_of(results, "cancelled");
  ASSERT_EQ(staged["queued"], false) << staged.dump();
  ASSERT_EQ(cancelled["queued"], false) << cancelled.dump();
  EXPECT_EQ(ok("cancel_add", {{"id", cancelled["staged"]}}), nullptr);
  // `staged` holds the id of the waiting entry; confirming it returns the id of the download,
  // which is the one to wait for.
  const auto confirmed = ok("confirm_add", {{"id", staged["staged"]}});
  ASSERT_TRUE(wait_status(confirmed["id"], DownloadStatus::Completed));
  const auto staged_record = *this->record(confirmed["id"]);
  EXPECT_EQ(sha256(read_file(std::filesystem::path(staged_record.dir) / staged_record.fileName)),
            sha256(staged_file->options.body));
  // The direct download and the confirmed one; the cancelled add must leave no entry.
  EXPECT_EQ(list_size(), 2u);

  // The cookie was set for the server's root, so the browser holds it for the other paths as well.
  // One request for /file.bin carrying it is enough, but a single other request with a cookie
  // fails the test.
  bool cookie_sent = false;
  for (const auto& r : server.requests()) {
    if (r.target == "/file.bin") cookie_sent = cookie_sent || r.header("cookie") == "sid=from-the-browser";
    else EXPECT_FALSE(r.header("cookie")) << r.target;
  }
  EXPECT_TRUE(cookie_sent);
}

}  // namespace
}  // namespace velloran::testing
