// The update check and the installation against a loopback HTTPS server: every refusal with its
// sentence and nothing left where the installer goes, and the good case verified, the manager
// stopped, the package handed over and the exit asked for, in that order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "http/disk_writer.h"
#include "http/part_file.h"
#include "runtime/runtime.h"
#include "signing.h"
#include "update_server.h"
#include "updater/fetch.h"
#include "updater/install.h"
#include "updater/update_check.h"

namespace velloran::updater {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::UpdateServer;

// Both the test server and the client's CA file come from this folder, so the client can verify
// the server's certificate.
const std::string kCaDir = VELLORAN_UPDATE_TEST_CA_DIR;
const std::string kManifestPath = "/desktop/latest.json";
const std::string kAssetPath = "/pkg/Velloran-1.0.2.deb";
// Shared by the cases with an unsigned manifest, a payload changed after signing and a signature
// by another key: the user reads the same sentence for all three.
const std::string kInvalid = "Update signature is INVALID - refusing it";

// The same text on each call, so a digest taken from one call fits the bytes of another. It stops
// with the first line that reaches 100,000 bytes: 6,741 lines, 100,005 bytes. The refusal cases
// need that size, to exceed a cap of 50,000 and to have a byte at offset 5000.
std::string package_bytes() {
  std::string s;
  for (int i = 0; s.size() < 100'000; ++i) s += "deb-bytes-" + std::to_string(i) + "\n";
  return s;
}

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// package instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One runtime for the whole run, made before the shared transfer engine and so ended after it: an
// answer dropped unread is aborted by the engine after the test that dropped it has finished, and
// the engine's wake-ups must still find their executor then.
Runtime& shared_runtime() {
  static Runtime runtime{2, 1};
  return runtime;
}

UpdateSettings test_settings() { return {"localhost", "Uik4F7B5dxDtdChFvtfmRwczWQIARhu63yHbGztsnGA=", kCaDir + "/ca.pem"}; }

// Each test gets a fresh server, temp folder and record of calls, while the runtime is shared. A
// test first sets the server's answers, then calls check() or install(), which block until the
// coroutine has ended, and then looks at the result, `calls`, `handed` and the folder.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no case runs against a server that
    // did not start.
    ASSERT_TRUE(server.running());
    ::setenv("VELLORAN_UPDATE_URL", server.url(kManifestPath).c_str(), 1);
    // The test's name and the process id keep tests that run at the same time out of each other's
    // folders.
    temp = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" /
           ("updater-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(temp);
    fs::create_directories(temp);
  }
  void TearDown() override {
    ::unsetenv("VELLORAN_UPDATE_URL");
    server.release();
    std::error_code ec;
    // With the error code overload, a folder that cannot be removed does not throw out of the
    // teardown.
    fs::remove_all(temp, ec);
  }

  // Publishes a manifest for `version` whose asset is `asset_url` with the digest of `bytes`.
  void publish(const std::string& version, const std::string& asset_url, const std::string& bytes) {
    // The digest comes from `bytes`, not from what the server serves at `asset_url`. A test sets
    // that answer separately, and can so serve something that does not match.
    server.set(kManifestPath, {200, testing::signed_manifest(testing::release_text(
                                        version, "linux-x86_64", asset_url, testing::sha256_hex(bytes)))});
  }

  // Built anew for each call, as the time limit is part of the client. If the build gave an error
  // instead, std::get throws and the test fails there.
  UpdateClient client(std::chrono::milliseconds total = std::chrono::seconds(20)) {
    auto built = build_update_client(test_settings(), total);
    return std::get<UpdateClient>(built);
  }

  std::variant<UpdateInfo, std::string> check(std::chrono::milliseconds total = std::chrono::seconds(20)) {
    const auto c = client(total);
    // The coroutine runs on the runtime's threads while the test thread waits in get(), which also
    // rethrows an exception that escaped the coroutine.
    return asio::co_spawn(runtime.new_strand(), fetch_update_info(c), asio::use_future).get();
  }

  // Runs the installation with recording hooks; the calls it made land in `calls`.
  std::optional<std::string> install(std::chrono::milliseconds total = std::chrono::seconds(20),
                                     InstallLimits limits = {}, bool handler = true) {
    // The hooks capture `this` and write to `calls` and `handed` from the runtime's threads. That
    // needs no lock, because the test thread waits in get() and reads them only after the
    // installation has ended.
    const auto c = client(total);
    InstallHooks hooks;
    hooks.temp_dir = temp;
    hooks.has_package_handler = [handler] { return handler; };
    // A coroutine lambda reads its captures from the lambda object, not from its own frame, so the
    // hooks have to live until the installation is over; the get() below sees to that.
    hooks.shutdown = [this]() -> asio::awaitable<void> {
      calls.push_back("shutdown");
      co_return;
    };
    hooks.hand_over = [this](const fs::path& file) -> std::optional<std::string> {
      calls.push_back("hand_over " + file.filename().string());
      // Read at the moment of the hand-over, so `handed` is what an installer would have found in
      // the file then. Returning nullopt reports that the program was started.
      handed = read_file(file);
      return std::nullopt;
    };
    // Only recorded: a real exit would end the test run.
    hooks.exit = [this] { calls.push_back("exit"); };
    return asio::co_spawn(runtime.new_strand(), install_update(c, hooks, limits), asio::use_future).get();
  }

  // A missing folder gives an empty list rather than an exception, so "nothing left" also holds
  // when the folder itself is gone.
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> out;
    if (!fs::exists(temp)) return out;
    for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path().filename().string());
    return out;
  }

  Runtime& runtime = shared_runtime();
  UpdateServer server{kCaDir};
  fs::path temp;
  std::vector<std::string> calls;
  std::string handed;
};

// Turns a success into a text no refusal uses, so that tests can compare a plain string and a
// failure prints what came back.
std::string error_of(const std::variant<UpdateInfo, std::string>& r) {
  const auto* e = std::get_if<std::string>(&r);
  return e ? *e : std::string("(resolved)");
}

TEST_F(UpdateFlow, CheckAnswers) {
  const std::string pkg = package_bytes();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;  // the JSON the check resolves with, or the sentence it rejects with
  };
  const std::string asset = server.url(kAssetPath);
  const std::string hash = testing::sha256_hex(pkg);
  // The size cases sit on both sides of the cap. A manifest of exactly kMaxManifestSize spaces
  // passes the size check and fails only as malformed; one byte more is refused for its size,
  // whether or not the server announces the length.
  const std::vector<Case> cases = {
      {"no release published", [] {},
       R"({"current":"1.0.1","latest":null,"available":false,"notes":null,"asset":null})"},
      {"newer release", [&] { publish("1.0.2", asset, pkg); },
       R"({"current":"1.0.1","latest":"1.0.2","available":true,"notes":"Notes for 1.0.2","asset":{"url":")" + asset +
           R"(","sha256":")" + hash + R"("}})"},
      {"same version", [&] { publish("1.0.1", asset, pkg); },
       R"({"current":"1.0.1","latest":"1.0.1","available":false,"notes":"Notes for 1.0.1","asset":{"url":")" + asset +
           R"(","sha256":")" + hash + R"("}})"},
      {"only another platform",
       [&] {
         // Signed properly, but with an entry for Windows only: the check still names the latest
         // version, yet reports no asset and nothing available.
         server.set(kManifestPath, {200, testing::signed_manifest(testing::release_text("1.0.2", "windows-x86_64", asset, hash))});
       },
       R"({"current":"1.0.1","latest":"1.0.2","available":false,"notes":"Notes for 1.0.2","asset":null})"},
      {"unsigned newer release",
       [&] {
         const auto payload = testing::release_text("1.0.2", "linux-x86_64", asset, hash);
         server.set(kManifestPath, {200, testing::envelope(payload, testing::base64(std::vector<std::uint8_t>(64, 0)))});
       },
       kInvalid},
      {"server error", [&] { server.set(kManifestPath, {500, "oops"}); }, "Update server answered 500 Internal Server Error"},
      {"status without a phrase", [&] { server.set(kManifestPath, {599, ""}); }, "Update server answered 599 <unknown status code>"},
      {"manifest past the size cap", [&] { server.set(kManifestPath, {200, std::string(kMaxManifestSize + 1, ' ')}); },
       std::string(kManifestTooLarge)},
      {"manifest past the size cap, unannounced",
       [&] { server.set(kManifestPath, {200, std::string(kMaxManifestSize + 1, ' '), "", true}); },
       std::string(kManifestTooLarge)},
      {"manifest at the size cap", [&] { server.set(kManifestPath, {200, std::string(kMaxManifestSize, ' ')}); },
       "Update manifest is malformed"},
      {"manifest redirected to http",
       [&] { server.set(kManifestPath, {302, "", "http://localhost:" + std::to_string(server.port()) + "/m"}); },
       std::string(kInsecureRedirect)},
  };
  for (const auto& c : cases) {
    // Clears the previous case's answer. "no release published" has an empty setup and relies on
    // this 404, which the check treats as no release rather than as an error.
    server.set(kManifestPath, {404, ""});
    c.setup();
    const auto r = check();
    const std::string got = std::holds_alternative<UpdateInfo>(r) ? serialize_update_info(std::get<UpdateInfo>(r)) : error_of(r);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(UpdateFlow, CheckFailuresOfTheConnection) {
  // The same kind of answer as in the "server stalls" case: the response does not complete, so
  // only the client's time limit ends the check.
  server.set(kManifestPath, {200, std::string(1000, ' '), "", false, true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(check(std::chrono::milliseconds(800))), "Connection timed out");
  // Well above the 800 ms given but below the helper's default of 20 seconds, so it shows that the
  // limit passed in is the one that applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  ::setenv("VELLORAN_UPDATE_URL", "", 1);
  // The wording is left open here; the check must only fail, and with some sentence to show.
  const auto empty = error_of(check());
  EXPECT_NE(empty, "(resolved)");
  EXPECT_FALSE(empty.empty());

  // The address is used as given: another host still needs a signed manifest.
  ::setenv("VELLORAN_UPDATE_URL", server.url("/elsewhere.json", "127.0.0.1").c_str(), 1);
  // The digest is 64 zeros and fits no package. The check resolves all the same, since it only
  // reports the asset and does not download it.
  server.set("/elsewhere.json", {200, testing::signed_manifest(testing::release_text(
                                          "1.0.2", "linux-x86_64", server.url(kAssetPath), std::string(64, '0')))});
  EXPECT_EQ(error_of(check()), "(resolved)");
}

TEST_F(UpdateFlow, GoodUpdateIsVerifiedThenHandedOver) {
  const std::string pkg = package_bytes();
  // Through a chain of ten redirects on the update domain and a subdomain.
  for (int i = 0; i < 10; ++i) {
    // Hop i redirects to hop i+1, on dl.localhost for an even i and on localhost for an odd one;
    // hop 9 leads to the package. That makes ten redirects, the most that pass: the refusal cases
    // try eleven.
    const std::string host = i % 2 ? "localhost" : "dl.localhost";
    server.set("/hop" + std::to_string(i), {302, "", server.url(i == 9 ? kAssetPath : "/hop" + std::to_string(i + 1), host)});
  }
  server.set(kAssetPath, {200, pkg});
  // An upper-case digest in the manifest matches.
  std::string upper = testing::sha256_hex(pkg);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  server.set(kManifestPath, {200, testing::signed_manifest(testing::release_text("1.0.2", "linux-x86_64",
                                                                                 server.url("/hop0"), upper))});
  // An old file of the same name must be replaced, not appended to or handed over; the comparison
  // of `handed` with the package shows it.
  std::ofstream(temp / "Velloran-update.deb") << "left over from an earlier attempt";

  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"shutdown", "hand_over Velloran-update.deb", "exit"}));
  EXPECT_EQ(handed, pkg);
  // The package stays after the hand-over, under that one name: the program that was started still
  // has to read it.
  EXPECT_EQ(temp_entries(), std::vector<std::string>{"Velloran-update.deb"});
}

TEST_F(UpdateFlow, BadUpdatesAreRefused) {
  const std::string pkg = package_bytes();
  const std::string asset = server.url(kAssetPath);
  std::string flipped = pkg;
  // One changed bit leaves the length as it was, so only the digest can tell this package from the
  // good one.
  flipped[5000] ^= 0x01;
  // Kept beside the temp folder, not in it, where temp_entries() would count it as something the
  // installation left behind.
  const auto other_key = (temp.parent_path() / ("other-" + std::to_string(::getpid()) + ".pem")).string();
  (void)testing::make_key_pair(other_key);

  // The defaults describe an ordinary run, and a case names only what differs. `asset_fetched` is
  // false where the refusal must come before any request for the package.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;
    std::chrono::milliseconds total = std::chrono::seconds(20);
    InstallLimits limits = {};
    bool handler = true;
    bool asset_fetched = true;
  };
  const std::vector<Case> cases = {
      {"payload changed after signing",
       [&] {
         const auto payload = testing::release_text("1.0.2", "linux-x86_64", asset, testing::sha256_hex(pkg));
         const auto sig = testing::sign_base64(payload, testing::test_signing_key_file());
         // The signature was made over the payload for 1.0.2, but the envelope carries one for
         // 1.0.3, so it is genuine and yet does not belong to this text.
         server.set(kManifestPath, {200, testing::envelope(testing::release_text("1.0.3", "linux-x86_64", asset,
                                                                                 testing::sha256_hex(pkg)),
                                                           sig)});
       },
       kInvalid, std::chrono::seconds(20), {}, true, false},
      {"signed by another key",
       [&] {
         const auto payload = testing::release_text("1.0.2", "linux-x86_64", asset, testing::sha256_hex(pkg));
         // Payload and signature belong together here; only the key is not the one the client
         // expects.
         server.set(kManifestPath, {200, testing::envelope(payload, testing::sign_base64(payload, other_key))});
       },
       kInvalid, std::chrono::seconds(20), {}, true, false},
      {"downgrade", [&] { publish("1.0.0", asset, pkg); }, std::string(kLatestAlready), std::chrono::seconds(20), {}, true,
       false},
      {"same version", [&] { publish("1.0.1", asset, pkg); }, std::string(kLatestAlready), std::chrono::seconds(20), {},
       true, false},
      {"repeated key",
       [&] {
         // The signature is good, so the refusal comes from the payload itself: with two versions
         // given, it is turned down rather than read as either of them.
         const auto payload = R"({"version":"1.0.2","version":"1.0.3","notes":"n","platforms":{"linux-x86_64":{"url":")" +
                              asset + R"(","sha256":")" + testing::sha256_hex(pkg) + R"("}}})";
         server.set(kManifestPath, {200, testing::signed_manifest(payload)});
       },
       "Update payload is malformed", std::chrono::seconds(20), {}, true, false},
      {"asset on another domain", [&] { publish("1.0.2", server.url(kAssetPath, "127.0.0.1"), pkg); },
       "Update asset is not hosted on https://localhost", std::chrono::seconds(20), {}, true, false},
      {"no package installer on the desktop", [&] { publish("1.0.2", asset, pkg); }, std::string(kNoInstaller),
       std::chrono::seconds(20), {}, false, false},
      {"digest differs", [&] {
         publish("1.0.2", asset, pkg);
         server.set(kAssetPath, {200, flipped});
       },
       std::string(kDigestMismatch)},
      {"larger than the cap, announced", [&] { publish("1.0.2", asset, pkg); }, std::string(kTooLarge),
       std::chrono::seconds(20), {50'000}},
      {"larger than the cap, unannounced", [&] {
         publish("1.0.2", asset, pkg);
         // Without an announced length the cap of 50,000 bytes can only be noticed while the body
         // arrives.
         server.set(kAssetPath, {200, pkg, "", true});
       },
       std::string(kTooLarge), std::chrono::seconds(20), {50'000}},
      {"redirect to http", [&] {
         publish("1.0.2", asset, pkg);
         server.set(kAssetPath, {302, "", "http://localhost:" + std::to_string(server.port()) + "/plain.deb"});
       },
       std::string(kInsecureRedirect)},
      {"redirect off the update domain", [&] {
         publish("1.0.2", asset, pkg);
         server.set(kAssetPath, {301, "", server.url("/moved.deb", "127.0.0.1")});
       },
       std::string(kOffDomainRedirect)},
      {"eleven redirects", [&] {
         publish("1.0.2", server.url("/r0"), pkg);
         // /r0 leads to /r1 and so on up to /r10, which leads to /r11: eleven redirects. The last
         // address serves the good package, so nothing but their number can cause the refusal.
         for (int i = 0; i < 11; ++i) server.set("/r" + std::to_string(i), {307, "", "/r" + std::to_string(i + 1)});
         server.set("/r11", {200, pkg});
       },
       "Too many redirects"},
      {"asset missing", [&] {
         publish("1.0.2", asset, pkg);
         server.set(kAssetPath, {404, "gone"});
       },
       "Update server answered 404 Not Found"},
      {"server stalls", [&] {
         publish("1.0.2", asset, pkg);
         server.set(kAssetPath, {200, pkg, "", false, true});
       },
       "Connection timed out", std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    calls.clear();
    // The good package is served unless the case's setup, which runs after this, replaces it.
    server.set(kAssetPath, {200, pkg});
    c.setup();
    // The server's count runs on through all the cases, so a case is judged by whether the count
    // changed, not by its value.
    const int hits_before = server.hits(kAssetPath);
    // The leftover must be gone after a refusal too, even one that came before any download;
    // otherwise an old package would lie where the installer goes.
    std::ofstream(temp / "Velloran-update.deb") << "left over from an earlier attempt";
    EXPECT_EQ(install(c.total, c.limits, c.handler), std::optional<std::string>(c.expected)) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name << ": " << (calls.empty() ? "" : calls.front());
    EXPECT_EQ(temp_entries(), std::vector<std::string>{}) << c.name;
    if (!c.asset_fetched) {
      EXPECT_EQ(server.hits(kAssetPath), hits_before) << c.name;
    }
  }
  // Outside the fixture's folder, so TearDown would not remove it.
  fs::remove(other_key);
}

// Our URL parser and curl's read some texts differently: a backslash before "@" ends the host
// for the one and is part of the user name for the other. The address that was checked against
// the update domain must be the one connected to, so curl is handed the parsed address.
TEST_F(UpdateFlow, CurlConnectsToTheAddressThatWasChecked) {
  const std::string pkg = package_bytes();
  server.set(kAssetPath, {200, pkg});
  // A listener where curl's reading of the text would connect.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The server's port on another loopback address, so the two differ only in the host. The bind
  // works as long as the server does not listen on all addresses.
  address.sin_port = htons(server.port());
  ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Nothing accepts on this listener: the kernel completes a connection and keeps it in the queue,
  // where poll sees it as readable. With a timeout of 0 it can be asked after the request is over.
  const auto connected_elsewhere = [listener] {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  const std::string port = std::to_string(server.port());
  // The text holds a single backslash, the other one is the C++ escape. Read one way the host is
  // localhost; read the other way "localhost\" is a user name and the host is 127.0.0.2.
  const std::string smuggled = "https://localhost\\@127.0.0.2:" + port;

  // The installer's address from the signed manifest.
  publish("1.0.2", smuggled + "/x.deb", pkg);
  // Any failure will do, as the parsed address has no port and so does not lead to the test
  // server. What counts is that nothing was handed over and the listener saw no connection.
  EXPECT_NE(install(std::chrono::seconds(3)), std::nullopt);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(connected_elsewhere()) << "the installer request went to 127.0.0.2";

  // The manifest's own address.
  ::setenv("VELLORAN_UPDATE_URL", (smuggled + kManifestPath).c_str(), 1);
  EXPECT_NE(error_of(check(std::chrono::seconds(3))), "(resolved)");
  EXPECT_FALSE(connected_elsewhere()) << "the manifest request went to 127.0.0.2";
  ::setenv("VELLORAN_UPDATE_URL", server.url(kManifestPath).c_str(), 1);

  // Backslashes as path separators reach the path they stand for.
  publish("1.0.2", "https://localhost:" + port + "\\pkg\\Velloran-1.0.2.deb", pkg);
  // Succeeds only if the path becomes /pkg/Velloran-1.0.2.deb, the one address where the package
  // is served.
  EXPECT_EQ(install(), std::nullopt);
  EXPECT_EQ(handed, pkg);
  ::close(listener);
}

// The installer goes through the disk writer every download writes through, not a write of its
// own on the transfer thread: while that writer is held up, the installation waits for it
// (its body held, not failed as stalled) and finishes once the writer is free.
TEST_F(UpdateFlow, InstallerIsWrittenByTheSharedDiskWriter) {
  std::string pkg;
  for (int i = 0; pkg.size() < 6 * 1024 * 1024; ++i) pkg += "a larger package, line " + std::to_string(i) + "\n";
  publish("1.0.2", server.url(kAssetPath), pkg);
  server.set(kAssetPath, {200, pkg});

  std::promise<void> release;
  // Shared, so that the callback can hold a copy of its own while this function keeps the promise
  // that ends the wait.
  auto released = release.get_future().share();
  std::promise<void> busy;
  std::string error;
  auto other = PartFile::open((temp / "other.vlpart").string(), true, error);
  ASSERT_TRUE(other) << error;
  std::optional<BlockWriter> blocker;
  // The callback blocks the writer until `release` is set. It may run only once, as a second
  // set_value on the same promise throws; a single block is submitted for that reason.
  blocker.emplace(DiskWriter::shared(), other, [&busy, released](std::uint64_t, std::size_t) {
    busy.set_value();
    released.wait();
  });
  blocker->append(0, std::string_view("x"));
  blocker->submit();
  // The installation may start only once the writer is known to be held up; otherwise its blocks
  // could get in first and the test would prove nothing.
  busy.get_future().wait();

  // install() blocks its caller, so it gets a thread of its own and this one stays free to release
  // the writer.
  auto installing = std::async(std::launch::async, [this] { return install(); });
  const bool finished_early = installing.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Released before the result is checked, so that a failed expectation cannot leave the shared
  // writer blocked. The three seconds held are well within the installation's limit of 20.
  release.set_value();
  blocker.reset();
  EXPECT_FALSE(finished_early) << "the installer was written past the disk writer";
  EXPECT_EQ(installing.get(), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"shutdown", "hand_over Velloran-update.deb", "exit"}));
  EXPECT_EQ(handed, pkg);
}

TEST_F(UpdateFlow, UnwritableTempFolderStopsBeforeTheShutdown) {
  publish("1.0.2", server.url(kAssetPath), package_bytes());
  server.set(kAssetPath, {200, package_bytes()});
  // The release and the package are good, so the missing folder is the only thing that can stop
  // this installation.
  fs::remove_all(temp);
  EXPECT_EQ(install(), std::optional<std::string>("No such file or directory"));
  // Not even the shutdown was called: the file must be stored before the manager is stopped, so a
  // failure here leaves it running.
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace velloran::updater
