// Downloads and the torrent session while the proxy password of settings.json waits for a real
// Secret Service that answers late (gnome-keyring in a private D-Bus session, held stopped), with
// tinyproxy asking for the login.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "loopback_services.h"
#include "manager/torrent.h"
#include "manager_fixture.h"
#include "platform/secret_store.h"
#include "settings/settings_store.h"
#include "support/need_tool.h"
#include "support/private_keyring.h"
#include "support/scratch_dir.h"

namespace velloran::testing {
namespace {

class KeyringWait : public ManagerFixture {
 protected:
  // A password sealed with the keyring's key, as settings.json holds it.
  static void seal(const std::filesystem::path& folder, const std::string& password, std::string& sealed) {
    platform::SecretStore sealer(folder, platform::KeyPolicy::keyring_then_file);
    std::string error;
    (void)sealer.protect("x", error);
    ASSERT_TRUE(sealer.wait_for_key(std::chrono::seconds(30)));
    sealed = sealer.protect(password, error).value_or("");
    ASSERT_EQ(platform::SecretStore::backend_of(sealed), platform::KeyBackend::keyring) << error;
  }

  // settings.json with tinyproxy and its login, the password sealed with the keyring's key.
  void write_proxy_settings(std::uint16_t port) {
    std::string sealed;
    ASSERT_NO_FATAL_FAILURE(seal(root / "sealer", "s3cret", sealed));
    write_file(data / "settings.json",
               nlohmann::json{{"proxyMode", "manual"},
                              {"proxy", "127.0.0.1:" + std::to_string(port)},
                              {"proxyUser", "velloran"},
                              {"proxyPass", sealed}}
                   .dump());
  }

  // As the program starts: the settings read while the keyring holds the key, the client and the
  // torrent session from them, and the keyring's answer applied when it comes.
  void start_as_the_program() {
    start_manager();
    apply_network_settings(*manager);
    await_password_key(manager->store, [m = std::weak_ptr<Manager>(manager)] {
      if (auto manager = m.lock()) note_keyring_answer(*manager);
    });
  }

  // Adds `url` to be saved as f.bin; the new download's id, or nothing when the add failed.
  std::string add_file(const std::string& url) {
    AddRequest req;
    req.url = url;
    req.fileName = "f.bin";
    const auto added = add_request(*manager, req);
    EXPECT_TRUE(added.download) << added.error;
    return added.download ? added.download->id : "";
  }

  std::string error_of(const std::string& id) {
    const auto r = record(id);
    return r && r->error ? *r->error : "";
  }
};

// A download that starts while the keyring holds the proxy password waits for it, and the row says
// so: sent without it, the proxy's refusal would end the download for good. It goes on once the
// keyring answers, or once the user has typed the password meanwhile.
TEST_F(KeyringWait, DownloadsWaitForTheProxyPassword) {
  VL_NEED_TOOL(TinyProxy::available(), "tinyproxy is not installed");
  TinyProxy proxy("velloran", "s3cret");
  ASSERT_TRUE(proxy.running());
  // Not 127.0.0.1, which the usual bypass list sends around the proxy.
  TestHttpServer origin("127.0.0.2");
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(256 * 1024);
  origin.route("/f.bin", serve_file(file));

  struct Case {
    const char* name;
    bool user_types_it;
  } cases[] = {{"the keyring answers", false}, {"the user types the password", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A data folder of its own each time: its store asks the keyring anew.
    data = root / (std::string("data-") + (c.user_types_it ? "typed" : "answered"));
    std::filesystem::create_directories(data);
    write_proxy_settings(proxy.port());
    HeldKeyring held;
    ASSERT_TRUE(held.holding());
    start_as_the_program();
    ASSERT_EQ(manager->store->settings.read()->proxyPass, "");

    const auto served = origin.requests().size();
    const auto id = add_file(origin.url("/f.bin"));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_for([&] { return error_of(id) == kWaitingForProxyPassword; })) << error_of(id);
    EXPECT_EQ(record(id)->status, DownloadStatus::Downloading);
    EXPECT_EQ(origin.requests().size(), served);

    if (c.user_types_it) {
      manager->store->settings.write()->proxyPass = "s3cret";
      apply_network_settings(*manager);
    } else {
      held.release();
    }
    EXPECT_TRUE(wait_status(id, DownloadStatus::Completed, std::chrono::seconds(30)))
        << (record(id) ? std::string(to_text(record(id)->status)) : "gone") << ": " << error_of(id);
    EXPECT_EQ(error_of(id), "");
    EXPECT_EQ(read_file(downloads / "f.bin"), file->options.body);
    held.release();
    ASSERT_TRUE(wait_no_jobs());
    manager.reset();
    std::filesystem::remove(downloads / "f.bin");
  }
}

// A file from a host on the bypass list (here 127.0.0.1, on the usual one) is fetched around the
// proxy, so it does not wait for the proxy's password: it comes while the keyring still holds it.
TEST_F(KeyringWait, DownloadsAroundTheProxyDoNotWaitForItsPassword) {
  VL_NEED_TOOL(TinyProxy::available(), "tinyproxy is not installed");
  TinyProxy proxy("velloran", "s3cret");
  ASSERT_TRUE(proxy.running());
  TestHttpServer origin("127.0.0.1");
  auto file = std::make_shared<ServedFile>();
  file->options.body = test_bytes(256 * 1024);
  origin.route("/f.bin", serve_file(file));
  write_proxy_settings(proxy.port());
  HeldKeyring held;
  ASSERT_TRUE(held.holding());
  start_as_the_program();
  ASSERT_EQ(manager->store->settings.read()->proxyPass, "");

  const auto id = add_file(origin.url("/f.bin"));
  ASSERT_FALSE(id.empty());
  // Done before the keyring answers: a held keyring's silence ends only with D-Bus's own timeout.
  const auto completed = [&] { return record(id) && record(id)->status == DownloadStatus::Completed; };
  ASSERT_TRUE(wait_for([&] { return completed() || manager->keyring_answered.load(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(completed()) << "the download waited until the keyring answered: "
                           << (record(id) ? std::string(to_text(record(id)->status)) : "gone") << ", " << error_of(id);
  EXPECT_EQ(error_of(id), "");
  EXPECT_TRUE(read_file(downloads / "f.bin") == file->options.body);
  held.release();
  ASSERT_TRUE(wait_no_jobs());
}

// A download from a site whose login password the keyring still holds waits for it as well, the
// row saying so: sent without it, the site's 401 would end the download for good. nginx asks for
// the login.
TEST_F(KeyringWait, DownloadsWaitForTheirSiteLoginsPassword) {
  VL_NEED_TOOL(Nginx::available(), "nginx is not installed");
  const auto site = root / "site";
  std::filesystem::create_directories(site / "private");
  const std::string body = test_bytes(256 * 1024);
  write_file(site / "private" / "f.bin", body);
  write_file(root / "htpasswd", "ann:{PLAIN}site-secret\n");
  Nginx nginx(site, nullptr,
              "location /private/ { auth_basic \"private\"; auth_basic_user_file " + (root / "htpasswd").string() + "; }");
  ASSERT_TRUE(nginx.running());
  std::string sealed;
  ASSERT_NO_FATAL_FAILURE(seal(root / "sealer", "site-secret", sealed));
  write_file(data / "settings.json",
             nlohmann::json{{"siteLogins", {{{"site", "127.0.0.1"}, {"user", "ann"}, {"password", sealed}}}}}.dump());
  HeldKeyring held;
  ASSERT_TRUE(held.holding());
  start_as_the_program();
  ASSERT_EQ(manager->store->settings.read()->siteLogins.at(0).password, "");

  const auto id = add_file(nginx.url("/private/f.bin"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for([&] { return error_of(id) == kWaitingForSitePassword; })) << error_of(id);
  EXPECT_EQ(record(id)->status, DownloadStatus::Downloading);

  held.release();
  EXPECT_TRUE(wait_status(id, DownloadStatus::Completed, std::chrono::seconds(30)))
      << (record(id) ? std::string(to_text(record(id)->status)) : "gone") << ": " << error_of(id);
  EXPECT_EQ(error_of(id), "");
  EXPECT_TRUE(read_file(downloads / "f.bin") == body);
  ASSERT_TRUE(wait_no_jobs());
}

// The torrent session started while the keyring held the proxy password gets it once the keyring
// answers, as the HTTP client does.
TEST_F(KeyringWait, TheTorrentSessionGetsThePasswordLater) {
  write_proxy_settings(3128);
  HeldKeyring held;
  ASSERT_TRUE(held.holding());
  start_as_the_program();
  const auto started = run(torrent_session(manager));
  ASSERT_TRUE(started.session) << started.error;
  log::ScopedCapture capture;
  held.release();
  EXPECT_TRUE(wait_for([&] {
    for (const auto& line : capture.lines())
      if (line.text == "torrent session proxy changed") return true;
    return false;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(manager->store->settings.read()->proxyPass, "s3cret");
  run(stop_torrent_session(manager));
}

}  // namespace
}  // namespace velloran::testing

int main(int argc, char** argv) { return velloran::testing::run_tests_in_private_session(argc, argv); }
