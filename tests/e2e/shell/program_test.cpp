// The program as a user meets it: started with fresh XDG folders, its main window on the screen,
// its tray menu driven by a tray host of our own, a second launch handing over a link.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <mutex>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "fake_services.h"
#include "test_http_server.h"
#include "platform/secret_store.h"
#include "settings/settings_store.h"
#include "store/store.h"
#include "native_host/bridge_client.h"
#include "native_host/extension_id.h"
#include "x_client.h"
#include "support/scratch_dir.h"
#include "support/need_tool.h"

namespace velloran {
namespace {

using test::pump_until;

using test::TrayWatcher;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string command_output(std::vector<std::string> argv) {
  std::vector<gchar*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gchar* out = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, nullptr, nullptr))
    return {};
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// The ids of the top-level windows titled "Velloran" (the main window is the only one in these
// tests).
std::vector<unsigned long> velloran_windows() {
  std::vector<unsigned long> ids;
  std::istringstream tree(command_output({"xwininfo", "-root", "-tree"}));
  std::string line;
  while (std::getline(tree, line)) {
    if (line.find("\"Velloran\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    ids.push_back(std::stoul(id, nullptr, 16));
  }
  return ids;
}

// True when a viewable top-level window titled "Velloran" is on the screen.
bool velloran_window_viewable() {
  for (const auto id : velloran_windows()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", id);
    if (command_output({"xwininfo", "-id", hex}).find("Map State: IsViewable") != std::string::npos) return true;
  }
  return false;
}

// True when the window manager still manages the window (a hidden one leaves its list).
bool managed(unsigned long id) {
  std::ostringstream hex;
  hex << "0x" << std::hex << id;
  const auto list = command_output({"xprop", "-root", "_NET_CLIENT_LIST"});
  const auto at = list.find(hex.str());
  return at != std::string::npos && (at + hex.str().size() == list.size() || !std::isxdigit(list[at + hex.str().size()]));
}

// gnome-keyring of the test's own, with a home of its own, on the test's session bus. With a
// password it starts with the "login" keyring made and unlocked as the default collection; without
// one it holds no keyring at all, so that storing a key makes it ask for a new keyring's password.
class GnomeKeyring {
 public:
  GnomeKeyring(const std::filesystem::path& folder, const char* login_password) {
    std::filesystem::create_directories(folder / "data");
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_DATA_HOME=") && !v.starts_with("XDG_RUNTIME_DIR="))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + folder.string());
    env.push_back("XDG_DATA_HOME=" + (folder / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (folder / "run").string());
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (login_password) args.emplace_back("--unlock");
    std::vector<gchar*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    gint input = -1;
    if (!g_spawn_async_with_pipes(folder.c_str(), argv.data(), envp.data(),
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &pid, &input, nullptr, nullptr, nullptr))
      return;
    if (login_password) (void)!::write(input, login_password, std::strlen(login_password));
    ::close(input);
  }
  ~GnomeKeyring() {
    for (const GPid child : {prompter, pid}) {
      if (child > 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
      }
    }
  }

  static constexpr const char* prompter_program = "/usr/libexec/gcr-prompter";

  static bool installed() {
    gchar* path = g_find_program_in_path("gnome-keyring-daemon");
    g_free(path);
    return path != nullptr && std::filesystem::exists(prompter_program);
  }

  // The test's bus starts no service of the system's: the program that shows the keyring's prompts
  // is started here, and left to wait for them. True once it is on the bus.
  bool start_prompter() {
    gchar* argv[] = {const_cast<gchar*>(prompter_program), nullptr};
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &prompter, nullptr))
      return false;
    return pump_until([] { return owned("org.gnome.keyring.SystemPrompter"); });
  }

  // True once it answers for the Secret Service on the session bus.
  static bool serving() { return owned("org.freedesktop.secrets"); }

  // Locks the login keyring, as an automatic login leaves it.
  bool lock_login() {
    const gchar* login[] = {"/org/freedesktop/secrets/collection/login"};
    return call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                g_variant_new("(@ao)", g_variant_new_objv(login, 1)));
  }

 private:
  static bool owned(const char* name) {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                g_variant_new("(s)", name));
  }

  static bool call(const char* name, const char* path, const char* interface, const char* method, GVariant* args) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  GPid pid = 0;
  GPid prompter = 0;
};

// The keyring's prompt is on the screen.
bool keyring_prompt_shown() { return command_output({"xwininfo", "-root", "-tree"}).find("gcr-prompter") != std::string::npos; }

// The program in a folder of its own: its data, configuration and runtime folders are fresh.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_NEED_TOOL(test::desktop_available(), "no display or session bus (Xvfb, dbus-run-session missing?)");
    test::start_window_manager();
    for (const char* sub : {"data", "config", "run", "cwd", "elsewhere", "home"}) std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_RUNTIME_DIR=") ||
          v.starts_with("VL_LOG=") || v.starts_with("HOME="))
        continue;
      env.emplace_back(v);
    }
    // A home of its own too: the program writes its browser registration there.
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    env.push_back("VL_LOG=debug");
    return env;
  }

  static std::string program() { return std::string(VELLORAN_BINARY_DIR) + "/src/app/velloran"; }

  // Starts the program with `args` from `cwd`; the process is not waited for.
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    pid = spawn(args, root / "cwd");
    ASSERT_GT(pid, 0);
  }

  // `overrides` ("NAME=value") replace the environment's entries of the same names.
  GPid spawn(std::vector<std::string> args, const std::filesystem::path& cwd,
             const std::vector<std::string>& overrides = {}) {
    auto env = environment();
    for (const auto& entry : overrides) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    std::vector<gchar*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    GPid child = 0;
    if (!g_spawn_async(cwd.c_str(), argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                       nullptr))
      return 0;
    return child;
  }

  // Waits for a child's end; its exit code, or -1 when it did not end in time or was killed.
  static int wait_exit(GPid child, std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = false;
    pump_until([&] { return ended = ::waitpid(child, &status, WNOHANG) == child; }, limit);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path data() const { return root / "data" / "Velloran"; }

  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data() / "logs", ec)) all += read_all(e.path());
    return all;
  }

  bool log_has(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return pump_until([&] { return log_text().find(text) != std::string::npos; }, limit);
  }

  // The record of /file.bin on `server`, queued on one connection into the test's downloads.
  Download served_record(velloran::testing::TestHttpServer& server) const {
    Download d;
    d.id = "0123456789abcdef0123456789abcdef";
    d.url = server.url("/file.bin");
    d.title = d.fileName = "file.bin";
    d.dir = (root / "downloads").string();
    d.maxConnections = 1;
    d.createdAt = 1;
    return d;
  }

  // A download of `size` bytes served by `server`, left queued by an earlier run (it starts again
  // at start-up), with the settings `change` made.
  void queue_served_download(velloran::testing::TestHttpServer& server, std::size_t size,
                             const std::function<void(Settings&)>& change = {}) {
    auto file = std::make_shared<velloran::testing::ServedFile>();
    file->options.body = velloran::testing::test_bytes(size);
    server.route("/file.bin", velloran::testing::serve_file(file));
    std::filesystem::create_directories(data());
    auto store = load_store(data());
    if (change) {
      change(*store->settings.write());
      save_settings(*store);
    }
    Download d = served_record(server);
    store->downloads.write()->push_back(d);
    persist_downloads(*store);
  }

  // Setup has run to its end once it has said this.
  bool set_up() { return log_has("tray icon promotion: nothing to do"); }

  void quit_from_tray(TrayWatcher& host) {
    ASSERT_TRUE(pump_until([&] { return !host.last_item().empty(); })) << "the tray never registered";
    ASSERT_TRUE(host.click("Quit"));
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(12)), 0);
    pid = 0;
  }

  // The program started while the keyring asks its user something that nobody answers: its
  // window and the bridge are there within two seconds all the same, and a logout ends it in
  // order, the list saved, while the prompt is still open.
  void start_and_end_while_the_keyring_asks(GnomeKeyring& keyring) {
    ASSERT_TRUE(keyring.start_prompter());
    start({});
    EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(data() / "bridge.json") && velloran_window_viewable(); },
                           std::chrono::seconds(2)))
        << "bridge.json " << std::filesystem::exists(data() / "bridge.json") << "\n" << log_text();
    // Else the test shows nothing.
    ASSERT_TRUE(pump_until(keyring_prompt_shown, std::chrono::seconds(20))) << "the keyring never asked\n" << log_text();
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(data() / "downloads.json"); }));
    std::filesystem::remove(data() / "downloads.json");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(10)), 0) << log_text();
    pid = 0;
    EXPECT_TRUE(std::filesystem::exists(data() / "downloads.json"));
    EXPECT_TRUE(keyring_prompt_shown());
  }

  testing::ScratchDir root;
  GPid pid = 0;
};

// Share of the window in the page's colour: the commonest colour among the pixels that are not
// the empty screen's black, wherever the window stands and whatever its size (0 while the window
// covers less than a fifth of the screen); and how many colours the screen shows (up to 1000).
double page_share(const std::filesystem::path& png, int& distinct) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return -1;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  std::map<std::uint32_t, long> counts;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * channels;
      ++counts[p[0] << 16 | p[1] << 8 | p[2]];
    }
  }
  g_object_unref(shot);
  long page = 0, window = 0;
  for (const auto& [colour, count] : counts) {
    if (colour == 0) continue;
    page = std::max(page, count);
    window += count;
  }
  distinct = static_cast<int>(std::min<std::size_t>(counts.size(), 1000));
  if (static_cast<double>(window) < 0.2 * w * h) return 0;
  return static_cast<double>(page) / static_cast<double>(window);
}

TEST_F(Program, ShowsTheMainWindowAndQuitsFromTheTrayAfterSaving) {
  TrayWatcher host;
  start({});
  ASSERT_TRUE(set_up()) << log_text();
  EXPECT_TRUE(pump_until(velloran_window_viewable, std::chrono::seconds(10)));

  // The page is drawn: the middle of the screen is covered by one colour that is not the empty
  // screen's, and the screen is not one flat colour.
  const auto shot = test::artifacts_folder() / "shell-main-window.png";
  double share = 0;
  int distinct = 0;
  EXPECT_TRUE(pump_until([&] {
    std::filesystem::remove(shot);
    command_output({"import", "-window", "root", shot.string()});
    share = page_share(shot, distinct);
    return share > 0.3 && distinct > 2;
    // Drawn in a few seconds alone; beside a full parallel test run the web process can take longer.
  }, std::chrono::seconds(30)))
      << shot << ": " << share << ", " << distinct << " colours";

  // The list is written on the way out, not only by the checkpoint.
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(data() / "downloads.json"); }));
  std::filesystem::remove(data() / "downloads.json");
  quit_from_tray(host);
  EXPECT_TRUE(std::filesystem::exists(data() / "downloads.json"));
  EXPECT_NE(log_text().find("Velloran exiting with code 0"), std::string::npos);
  // Only the first start makes the start-on-login entry; it names the program to try first, so
  // that a session skips it once the program is gone.
  std::ifstream entry(root / "config" / "autostart" / "velloran.desktop");
  const std::string entry_text{std::istreambuf_iterator<char>(entry), {}};
  EXPECT_NE(entry_text.find("\nTryExec=" + program() + "\n"), std::string::npos) << entry_text;

  // On an account where no browser has run yet, every browser's host folder was made and holds
  // the manifest naming this program.
  EXPECT_NE(log_text().find("native host registered for 5 browser locations"), std::string::npos);
  for (const auto& folder : {root / "config" / "google-chrome" / "NativeMessagingHosts",
                             root / "config" / "microsoft-edge" / "NativeMessagingHosts",
                             root / "config" / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts",
                             root / "config" / "chromium" / "NativeMessagingHosts",
                             root / "home" / ".mozilla" / "native-messaging-hosts"}) {
    std::ifstream manifest(folder / "com.velloran.host.json");
    const auto parsed = nlohmann::json::parse(manifest, nullptr, false);
    EXPECT_EQ(parsed.is_object() ? parsed.value("path", "") : "", program()) << folder;
  }
}

// A logout (SIGHUP or SIGTERM) or Ctrl+C ends the program through the orderly shutdown: the
// list is written on the way out and the exit code is 0.
TEST_F(Program, EndSignalsRunTheOrderlyShutdown) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    start({"--background"});
    ASSERT_TRUE(set_up()) << log_text();
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(data() / "downloads.json"); }));
    std::filesystem::remove(data() / "downloads.json");
    ASSERT_EQ(::kill(pid, signal), 0);
    EXPECT_EQ(wait_exit(pid, std::chrono::seconds(12)), 0) << signal;
    pid = 0;
    EXPECT_TRUE(std::filesystem::exists(data() / "downloads.json")) << signal;
    EXPECT_NE(log_text().find("signal " + std::to_string(signal) + " received"), std::string::npos) << signal;
    std::filesystem::remove_all(data() / "logs");
  }
}

// On a fresh account the keyring has no keyring yet: storing the password key makes it ask for a
// new keyring's password first. The first start saves the settings, whose proxy password an older
// version kept in the clear. The password never reaches either file in the clear, and it is not
// lost when the program ends before the keyring's answer.
TEST_F(Program, AKeyringThatAsksFirstHoldsNothingUp) {
  VL_NEED_TOOL(GnomeKeyring::installed(), "gnome-keyring is not installed");
  GnomeKeyring keyring(root / "keyring", nullptr);
  ASSERT_TRUE(pump_until(GnomeKeyring::serving));
  std::filesystem::create_directories(data());
  std::ofstream(data() / "settings.json") << R"({"proxyPass":"proxy-secret"})";

  start_and_end_while_the_keyring_asks(keyring);
  for (const char* name : {"settings.json", "settings.bak"}) {
    const std::string text = read_all(data() / name);
    EXPECT_EQ(text.find("proxy-secret"), std::string::npos) << name << ": " << text;
  }
  EXPECT_EQ(load_store(data())->settings.read()->proxyPass, "proxy-secret");
}

// After an automatic login the keyring is locked: reading the password key makes it ask to be
// unlocked. The proxy password protected with that key stays in settings.json as it was, though
// the start saves the settings meanwhile.
TEST_F(Program, ALockedKeyringHoldsNothingUp) {
  VL_NEED_TOOL(GnomeKeyring::installed(), "gnome-keyring is not installed");
  GnomeKeyring keyring(root / "keyring", "velloran-test");
  ASSERT_TRUE(pump_until(GnomeKeyring::serving));
  std::string sealed;
  {
    platform::SecretStore secrets(data(), platform::KeyPolicy::keyring_then_file);
    std::string error;
    (void)secrets.protect("proxy-secret", error);
    ASSERT_TRUE(secrets.wait_for_key(std::chrono::seconds(20)));
    sealed = secrets.protect("proxy-secret", error).value_or("");
    ASSERT_EQ(platform::SecretStore::backend_of(sealed), platform::KeyBackend::keyring) << error;
  }
  std::filesystem::create_directories(data());
  std::ofstream(data() / "settings.json") << nlohmann::json{{"proxyPass", sealed}}.dump();
  ASSERT_TRUE(keyring.lock_login());

  start_and_end_while_the_keyring_asks(keyring);
  const auto saved = nlohmann::json::parse(read_all(data() / "settings.json"), nullptr, false);
  EXPECT_EQ(saved.is_object() ? saved.value("proxyPass", "") : "", sealed);
  EXPECT_TRUE(saved.is_object() && saved.value("loginSetupDone", false)) << "the start saved the settings";
}

// The process that owns a window, from the window manager's hint.
GPid owner_of(unsigned long window) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", window);
  const auto text = command_output({"xprop", "-id", hex, "_NET_WM_PID"});
  const auto at = text.find("= ");
  return at == std::string::npos ? 0 : static_cast<GPid>(std::atol(text.c_str() + at + 2));
}

// A second start on the same data folder from another account's session has a runtime folder of
// its own, so it cannot hand its launch to the running instance, and it must not run beside it.
// Started from a menu, nobody reads its stderr: it says why in a message box and waits there
// until the user closes it.
TEST_F(Program, ASecondStartThatCannotReachTheFirstSaysWhyInAMessageBox) {
  start({"--background"});
  ASSERT_TRUE(set_up()) << log_text();
  const auto other_run = root / "other-run";
  std::filesystem::create_directories(other_run);
  std::filesystem::permissions(other_run, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const GPid second = spawn({program()}, root / "elsewhere", {"XDG_RUNTIME_DIR=" + other_run.string()});
  ASSERT_GT(second, 0);

  unsigned long box = 0;
  int status = 0;
  bool ended = false;
  ASSERT_TRUE(pump_until([&] {
    for (const auto id : test::viewable_windows("Velloran")) {
      if (owner_of(id) == second) box = id;
    }
    ended = box == 0 && ::waitpid(second, &status, WNOHANG) == second;
    return box != 0 || ended;
  }, std::chrono::seconds(30)));
  ASSERT_FALSE(ended) << "the second start ended without a word, with " << WEXITSTATUS(status);
  EXPECT_NE(log_text().find("another instance holds the data folder but did not take the launch"), std::string::npos);
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "it waits for the user";
  test::request_close(box);
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(10)), 1);

  // The running instance was not disturbed.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(12)), 0);
  pid = 0;
}

TEST_F(Program, BackgroundStartKeepsTheMainWindowHidden) {
  TrayWatcher host;
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  start({"--background", magnet});
  ASSERT_TRUE(set_up()) << log_text();
  const auto set_up_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return !host.last_item().empty(); })) << "the tray registers all the same";
  // A link on the command line reaches the page a moment after start, hidden or not.
  EXPECT_TRUE(log_has("external:open {\"url\":\"magnet:?\u2026\"}")) << log_text();
  EXPECT_GE(std::chrono::steady_clock::now() - set_up_at, std::chrono::milliseconds(1000));
  test::pump_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(velloran_window_viewable());
  // "Open Velloran" brings it up.
  ASSERT_TRUE(host.click("Open Velloran"));
  EXPECT_TRUE(pump_until(velloran_window_viewable, std::chrono::seconds(10)));
  quit_from_tray(host);
}

TEST_F(Program, SecondLaunchHandsItsLinksToTheRunningInstance) {
  TrayWatcher host;
  start({"--background"});
  ASSERT_TRUE(set_up()) << log_text();

  // A private tracker's passkey rides in the link: the debug log shows its masked form, as it
  // shows every address.
  const std::string magnet =
      "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=http%3A%2F%2Ftracker.test%2Fannounce%3Fpasskey%3D0badc0de";
  std::ofstream(root / "elsewhere" / "film.torrent") << "d4:infoe";
  const GPid second = spawn({program(), magnet, "film.torrent"}, root / "elsewhere");
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(15)), 0);

  EXPECT_TRUE(log_has("external:open {\"url\":\"magnet:?\u2026\"}")) << log_text();
  // The relative path is the second launch's, not ours.
  const std::string file = (root / "elsewhere" / "film.torrent").string();
  EXPECT_TRUE(log_has("external:open {\"torrentFile\":\"" + file + "\"}")) << log_text();
  // And the main window comes to the front.
  EXPECT_TRUE(pump_until(velloran_window_viewable, std::chrono::seconds(10)));
  quit_from_tray(host);
  EXPECT_EQ(log_text().find("0badc0de"), std::string::npos) << log_text();
}

// On a desktop without a tray host (stock GNOME) a start on login still starts hidden; launching
// the program again is how the window comes up, and closing it then ends the program.
TEST_F(Program, BackgroundStartWithoutATrayHost) {
  start({"--background"});
  ASSERT_TRUE(set_up()) << log_text();
  EXPECT_TRUE(log_has("no tray host is running")) << log_text();
  test::pump_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(velloran_window_viewable());

  const GPid second = spawn({program()}, root / "elsewhere");
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(15)), 0);
  ASSERT_TRUE(pump_until(velloran_window_viewable, std::chrono::seconds(10)));

  std::filesystem::remove(data() / "downloads.json");
  for (const auto id : velloran_windows()) test::request_close(id);
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(12)), 0) << log_text();
  pid = 0;
  EXPECT_TRUE(std::filesystem::exists(data() / "downloads.json"));
}

// Closing the main window: hidden to the tray, or the end of the program when the user does not
// keep it in the tray, or when no tray host shows the tray (nothing would bring the window back,
// and no menu offers Quit).
TEST_F(Program, ClosingTheMainWindow) {
  struct Case {
    const char* name;
    bool minimize_to_tray;
    bool tray_host;
    bool ends;  // else hidden, still running
  };
  const Case cases[] = {
      {"kept in the tray", true, true, false},
      {"no tray to keep it in", true, false, true},
      {"not kept in the tray", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TrayWatcher> host;
    if (c.tray_host) host.emplace();
    if (std::filesystem::exists(data() / "settings.json")) {
      auto settings = nlohmann::json::parse(read_all(data() / "settings.json"));
      settings["minimizeToTray"] = c.minimize_to_tray;
      std::ofstream(data() / "settings.json") << settings.dump(2);
    }
    std::filesystem::remove_all(data() / "logs");
    start({});
    ASSERT_TRUE(set_up()) << log_text();
    if (c.tray_host) {
      ASSERT_TRUE(log_has("tray icon registered with the tray host"));
    }
    ASSERT_TRUE(pump_until(velloran_window_viewable, std::chrono::seconds(10)));
    for (const auto id : velloran_windows()) test::request_close(id);
    if (!c.ends) {
      test::pump_for(std::chrono::milliseconds(1000));
      EXPECT_FALSE(velloran_window_viewable());
      bool still_managed = false;
      for (const auto id : velloran_windows()) still_managed = still_managed || managed(id);
      EXPECT_FALSE(still_managed) << "hidden\n" << log_text();
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    } else {
      std::filesystem::remove(data() / "downloads.json");
      EXPECT_EQ(wait_exit(pid, std::chrono::seconds(12)), 0);
      pid = 0;
      EXPECT_TRUE(std::filesystem::exists(data() / "downloads.json"));
    }
  }
}

// Where the window manager shows a window: its outer top-left corner and its size.
std::string geometry(unsigned long id) {
  const auto info = command_output({"xwininfo", "-id", std::to_string(id)});
  auto value = [&](const std::string& key) {
    const auto at = info.find(key);
    return at == std::string::npos ? std::string("?") : std::to_string(std::stoi(info.substr(at + key.size())));
  };
  return value("Absolute upper-left X:") + "," + value("Absolute upper-left Y:") + " " + value("Width:") + "x" +
         value("Height:");
}

// Writes what the next start reads as its settings.
void set_settings(const std::filesystem::path& data, const std::function<void(Settings&)>& change) {
  std::filesystem::create_directories(data);
  auto store = load_store(data);
  change(*store->settings.write());
  save_settings(*store);
}

// Saves a frame where people can look at it.
void save_frame(const test::Frame& frame, const std::filesystem::path& png) {
  if (frame.rgb.empty()) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(frame.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, frame.width,
                                               frame.height, frame.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// Where the page will be dark, the window is dark from its first frame on: not the white of a web
// view that has not painted yet, nor the light palette of a page that has not read its settings.
// That is the dark palette, and a first run's welcome whatever the palette (the default is the
// light one): the welcome is drawn at once, and its frames are just as dark.
TEST_F(Program, TheWindowIsDarkFromItsFirstFrameWhereThePageIsDark) {
  struct Case {
    const char* theme;
    bool first_run;
    const char* name;
  };
  for (const auto& [theme, first_run, name] :
       {Case{"dark", false, "shell-first-frame-dark"}, Case{"dark", true, "shell-first-frame-welcome-dark"},
        Case{"light", true, "shell-first-frame-welcome-light"}}) {
    SCOPED_TRACE(name);
    set_settings(data(), [&](Settings& s) {
      s.theme = theme;
      s.onboardingDone = !first_run;
    });
    std::filesystem::remove_all(data() / "logs");
    start({});
    // Frames from the moment the window is on the screen until a while after the page has drawn
    // (many colours: text, icons, the welcome's glows).
    std::vector<unsigned long> shown;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shown.empty() && std::chrono::steady_clock::now() < limit) shown = test::viewable_windows("Velloran");
    ASSERT_FALSE(shown.empty()) << log_text();
    test::Frame first, lightest, last;
    double most = 0;
    int frames = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool drawn = false;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = test::grab(shown.front());
      if (frame.rgb.empty()) continue;
      ++frames;
      if (!drawn && test::colours(frame) > 20) {
        drawn = true;
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      }
      const double share = test::light_share(frame);
      if (first.rgb.empty()) first = frame;
      if (share > most) {
        most = share;
        lightest = frame;
      }
      last = std::move(frame);
    }
    save_frame(first, test::artifacts_folder() / (std::string(name) + ".png"));
    save_frame(last, test::artifacts_folder() / (std::string(name) + "-drawn.png"));
    if (most > 0.2) save_frame(lightest, test::artifacts_folder() / (std::string(name) + "-lightest.png"));
    EXPECT_TRUE(drawn) << "the page never drew";
    EXPECT_LT(most, 0.2) << "a light frame among " << frames;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
}

// The first viewable window of that width, or 0.
unsigned long window_of_width(int width) {
  for (const auto id : test::viewable_windows("Velloran"))
    if (test::box_of(id).width == width) return id;
  return 0;
}

TEST_F(Program, ACompletedDownloadNotifiesAndShowsTheDonePopup) {
  TrayWatcher host;
  test::NotificationServer notifications;
  velloran::testing::TestHttpServer server;
  queue_served_download(server, 300'000);
  start({"--background"});
  ASSERT_TRUE(set_up()) << log_text();

  ASSERT_TRUE(pump_until([&] { return !notifications.seen().empty(); }, std::chrono::seconds(30))) << log_text();
  EXPECT_EQ(notifications.seen().front(), (std::pair<std::string, std::string>{"Download complete", "file.bin"}));
  EXPECT_EQ(std::filesystem::file_size(root / "downloads" / "file.bin"), 300'000u);

  // The done popup: 396 wide, opened 220 high centred across a 1280 × 800 screen and a little
  // above the middle; its page then fits the height to its card, keeping the top where it was.
  std::string seen;
  EXPECT_TRUE(pump_until([&] {
    seen.clear();
    for (const auto id : velloran_windows()) seen += geometry(id) + "; ";
    return seen.find("442,232 396x") != std::string::npos;
  }, std::chrono::seconds(10)))
      << seen;
  EXPECT_FALSE(velloran_window_viewable() && seen.find("1120x720") != std::string::npos)
      << "the main window stays hidden";

  // A click on its title puts the keyboard into it; Escape closes it.
  unsigned long popup = 0;
  ASSERT_TRUE(pump_until([&] {
    popup = window_of_width(396);
    return popup && test::colours(test::grab(popup)) > 20;
  }, std::chrono::seconds(10)));
  test::click(popup, 150, 30);
  ASSERT_TRUE(pump_until([&] { return test::active_window() == popup; }, std::chrono::seconds(10)));
  test::press_key("Escape");
  EXPECT_TRUE(pump_until([&] { return window_of_width(396) == 0; }, std::chrono::seconds(10)))
      << "Escape left the done popup on the screen";
  quit_from_tray(host);
}

// Waits for the main window drawn and holding the keyboard, then hands the program a browser's
// add of `url` through its bridge, as the extension does. The main window, or 0 (with the
// failure said) when either did not come.
unsigned long main_then_browser_add(const std::filesystem::path& data, const std::string& url) {
  unsigned long main = 0;
  if (!pump_until([&] {
        main = window_of_width(1120);
        return main && test::colours(test::grab(main)) > 20 && test::active_window() == main;
      }, std::chrono::seconds(30))) {
    ADD_FAILURE() << "the main window did not come up with the keyboard";
    return 0;
  }
  const auto r = native_host::bridge_request(data, "chrome-extension://" + std::string(kChromiumExtensionId) + "/",
                                             nlohmann::json{{"type", "add"}, {"url", url}}, std::chrono::seconds(10));
  if (r.outcome != native_host::Exchange::answered) {
    ADD_FAILURE() << "the bridge did not answer the add";
    return 0;
  }
  return main;
}

// Ctrl+N reaches the main window, whose page opens the add dialog: its backdrop darkens the
// window from the share of light `light_before`.
void expect_ctrl_n_opens_a_dialog(unsigned long main, double light_before) {
  test::press_key("n", true);
  double light_after = light_before;
  EXPECT_TRUE(pump_until([&] {
    light_after = test::light_share(test::grab(main));
    return light_after < light_before - 0.2;
  }, std::chrono::seconds(10)))
      << "Ctrl+N opened no dialog in the main window (light " << light_before << " → " << light_after << ")";
}

// Where to click the primary button at the bottom right of an open dialog (Save): the middle of
// the lowest block of the light palette's accent, #22b8d8.
std::optional<std::pair<int, int>> lowest_accent_block(const test::Frame& f) {
  auto accent = [&](int x, int y) {
    const auto* p = &f.rgb[(static_cast<std::size_t>(y) * f.width + x) * 3];
    return std::abs(p[0] - 0x22) < 8 && std::abs(p[1] - 0xb8) < 8 && std::abs(p[2] - 0xd8) < 8;
  };
  int bottom = -1;
  for (int y = f.height - 1; y >= 0 && bottom < 0; --y)
    for (int x = 0; x < f.width && bottom < 0; ++x)
      if (accent(x, y)) bottom = y;
  if (bottom < 0) return std::nullopt;
  int left = f.width, right = -1, top = bottom;
  for (int y = bottom; y > bottom - 40 && y >= 0; --y)
    for (int x = 0; x < f.width; ++x)
      if (accent(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = y;
      }
  return std::make_pair((left + right) / 2, (top + bottom) / 2);
}

nlohmann::json saved_settings(const std::filesystem::path& data) {
  try {
    return nlohmann::json::parse(read_all(data / "settings.json"));
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

// The settings as a person changes them in the real window, with keys and clicks of the X server:
// "Don't show again" in the done popup shows in the settings dialog opened afterwards, so that
// switching the popup back on there is saved; and a scheduler time typed digit by digit is the
// time saved.
TEST_F(Program, SettingsChangedElsewhereAndTypedTimesInTheRealWindow) {
  velloran::testing::TestHttpServer server;
  queue_served_download(server, 100'000, [](Settings& s) {
    s.theme = "light";
    s.onboardingDone = true;
    s.schedule.enabled = true;
  });
  start({});
  const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // Keys at a person's pace: the page moves the focus itself when a menu or a dialog opens.
  const auto keys = [&](const std::string& name, int times = 1, bool shift = false) {
    for (int i = 0; i < times; ++i) {
      test::press_key(name, false, shift);
      pause(120);
    }
  };
  unsigned long main = 0, popup = 0;
  ASSERT_TRUE(pump_until([&] {
    main = window_of_width(1120);
    return main && test::colours(test::grab(main)) > 20;
  }, std::chrono::seconds(30))) << log_text();

  // The done popup, drawn and fitted to its card: "Don't show again" (its last line), then its
  // close button (top right).
  ASSERT_TRUE(pump_until([&] {
    popup = window_of_width(396);
    return popup && test::colours(test::grab(popup)) > 20;
  }, std::chrono::seconds(30))) << log_text();
  int height = 0;
  pump_until([&] {
    const int now = test::box_of(popup).height;
    const bool steady = now == height;
    height = now;
    pause(300);
    return steady;
  }, std::chrono::seconds(5));
  test::click(popup, 60, height - 22);
  pause(300);
  test::click(popup, 396 - 28, 28);
  ASSERT_TRUE(pump_until([&] { return saved_settings(data()).value("showCompletePopup", true) == false; },
                         std::chrono::seconds(10)))
      << "the popup's Don't show again was not saved";

  // Back in the main window, from the keyboard: Downloads menu, Options…, the Downloads page, the
  // second switch ("Show Download complete popup"), Space, then Save.
  auto open_downloads_menu = [&] {
    test::click(main, 900, 600);
    pause(300);
    test::press_key("f", true);
    pause(200);
    keys("Tab", 3, true);
    keys("Return");
    pause(600);
  };
  auto save = [&] {
    pause(500);
    const auto at = lowest_accent_block(test::grab(main));
    ASSERT_TRUE(at.has_value()) << "no Save button to press";
    test::click(main, at->first, at->second);
  };
  open_downloads_menu();
  keys("End");
  keys("Return");
  pause(1000);
  keys("Tab");
  keys("Return");
  pause(600);
  keys("Tab", 8);
  keys("space");
  save();
  EXPECT_TRUE(pump_until([&] { return saved_settings(data()).value("showCompletePopup", false) == true; },
                         std::chrono::seconds(10)))
      << "the dialog showed the popup still on, so the switch turned it off";

  // Downloads menu, Scheduler…; the start time typed 0, 1, 3, 0.
  open_downloads_menu();
  keys("End");
  keys("Up", 2);
  keys("Return");
  pause(1000);
  keys("Tab", 9);
  for (const char digit : std::string("0130")) {
    test::type_keys(std::string(1, digit));
    pause(60);
  }
  save();
  int start_minute = -1;
  EXPECT_TRUE(pump_until([&] {
    start_minute = saved_settings(data()).value("schedule", nlohmann::json::object()).value("startMinute", -1);
    return start_minute == 90;
  }, std::chrono::seconds(10)))
      << "saved " << start_minute;
  const auto shot = test::artifacts_folder() / "shell-settings-typed.png";
  save_frame(test::grab(main), shot);
}

// Pixels near the light palette's accent, #22b8d8 (borders and rings of the focused and the
// selected), in a band of a frame.
int accent_pixels(const test::Frame& f, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = std::max(0, y0); y < std::min(f.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(f.width, x1); ++x) {
      const auto* p = &f.rgb[(static_cast<std::size_t>(y) * f.width + x) * 3];
      if (std::abs(p[0] - 0x22) < 12 && std::abs(p[1] - 0xb8) < 12 && std::abs(p[2] - 0xd8) < 12) ++n;
    }
  }
  return n;
}

// The list and the tooltips as a person meets them with the X server's keys and pointer: the row
// the arrow keys moved to is marked, even after a click put the focus in the list; and a click
// right after the pointer came onto a button leaves no tooltip of that button over what opened
// under the pointer (the settings, the row menu), nor "Stop" over the button that became Resume.
TEST_F(Program, FocusedRowAndTooltipsInTheRealWindow) {
  velloran::testing::TestHttpServer server;
  auto file = std::make_shared<velloran::testing::ServedFile>();
  file->options.body = velloran::testing::test_bytes(20'000'000);
  file->options.rate = 20'000;  // running all along
  server.route("/file.bin", velloran::testing::serve_file(file));
  std::filesystem::create_directories(data());
  {
    auto store = load_store(data());
    store->settings.write()->theme = "light";
    store->settings.write()->onboardingDone = true;
    save_settings(*store);
    Download d = served_record(server);
    Download done = d;
    done.id = "fedcba9876543210fedcba9876543210";
    done.title = done.fileName = "done.bin";
    done.status = DownloadStatus::Completed;
    done.total = done.done = 1000;
    done.createdAt = 0;
    store->downloads.write()->push_back(d);
    store->downloads.write()->push_back(done);
    persist_downloads(*store);
  }
  start({});
  unsigned long main = 0;
  ASSERT_TRUE(pump_until([&] {
    main = window_of_width(1120);
    return main && test::colours(test::grab(main)) > 20;
  }, std::chrono::seconds(30))) << log_text();
  // Rows as drawn at this width: file.bin (running) from y 165 to 236, done.bin below it; the
  // running row's Stop and More buttons at its right end; Options in the ribbon.
  constexpr int running_row_top = 165, done_row_y = 277, row_buttons_y = 200, stop_x = 1038, more_x = 1070;
  constexpr int options_x = 800, options_y = 75;
  test::pump_for(std::chrono::milliseconds(2500));

  // A click on done.bin, then Up: file.bin has the focus and shows it.
  const auto ring = [&] { return accent_pixels(test::grab(main), 300, running_row_top - 6, 900, running_row_top + 3); };
  test::click(main, 600, done_row_y);
  test::pump_for(std::chrono::milliseconds(600));
  EXPECT_EQ(ring(), 0);
  test::press_key("Up");
  test::pump_for(std::chrono::milliseconds(600));
  EXPECT_GT(ring(), 200) << "the focused row is not marked";
  save_frame(test::grab(main), test::artifacts_folder() / "shell-focused-row.png");
  test::press_key("Escape");

  const auto away = [&] {
    test::move_pointer(main, 600, 500);
    test::pump_for(std::chrono::milliseconds(800));
  };
  const auto tooltips_after_click = [&](int x, int y, const char* what) {
    test::click(main, x, y);
    test::pump_for(std::chrono::milliseconds(1500));
    const auto shown = test::tooltips();
    if (!shown.empty()) save_frame(test::grab(main), test::artifacts_folder() / (std::string("shell-tooltip-") + what + ".png"));
    EXPECT_TRUE(shown.empty()) << "a tooltip stays over " << what;
  };
  away();
  tooltips_after_click(options_x, options_y, "the settings");
  test::press_key("Escape");
  away();
  tooltips_after_click(more_x, row_buttons_y, "the row menu");
  test::press_key("Escape");

  // Stop's own tooltip, to tell it from Resume's.
  away();
  test::move_pointer(main, stop_x, row_buttons_y);
  std::vector<test::Box> stop_tip;
  ASSERT_TRUE(pump_until([&] { return !(stop_tip = test::tooltips()).empty(); }, std::chrono::seconds(5)));
  away();
  tooltips_after_click(stop_x, row_buttons_y, "the button that became Resume");
  // Once the pointer moves, the button's tooltip is the new one.
  test::move_pointer(main, stop_x + 4, row_buttons_y + 3);
  std::vector<test::Box> resume_tip;
  EXPECT_TRUE(pump_until([&] { return !(resume_tip = test::tooltips()).empty(); }, std::chrono::seconds(5)));
  if (!resume_tip.empty()) {
    EXPECT_NE(resume_tip.front().width, stop_tip.front().width) << "still the tooltip of Stop";
  }
}

// The list's keys as a person presses them in the real window: after a click on the first row, End
// and Shift+Up mark the last two rows, and Delete removes those two, not the row clicked, which the
// list has scrolled out of sight.
TEST_F(Program, DeleteRemovesTheRowsTheKeysMarked) {
  constexpr int kRows = 30;
  std::filesystem::create_directories(data());
  const auto id_of = [](int i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    return std::string(id);
  };
  {
    auto store = load_store(data());
    store->settings.write()->theme = "light";
    store->settings.write()->onboardingDone = true;
    save_settings(*store);
    for (int i = 0; i < kRows; ++i) {
      Download d;
      d.id = id_of(i);
      d.url = "http://127.0.0.1:9/file" + std::to_string(i) + ".bin";
      d.title = d.fileName = "file" + std::to_string(i) + ".bin";
      d.dir = (root / "downloads").string();
      d.status = DownloadStatus::Completed;
      d.total = d.done = 1000;
      d.createdAt = i;  // the newest first: file29.bin on top, file0.bin last
      store->downloads.write()->push_back(d);
    }
    persist_downloads(*store);
  }
  start({});
  unsigned long main = 0;
  ASSERT_TRUE(pump_until([&] {
    main = window_of_width(1120);
    return main && test::colours(test::grab(main)) > 20;
  }, std::chrono::seconds(30))) << log_text();
  test::pump_for(std::chrono::milliseconds(1500));
  // The ids in downloads.json as the program last wrote it (none while it cannot be read).
  const auto ids_left = [&] {
    std::vector<std::string> ids;
    try {
      const auto list = nlohmann::json::parse(read_all(data() / "downloads.json"));
      for (const auto& d : list.is_array() ? list : list.value("downloads", nlohmann::json::array()))
        ids.push_back(d.value("id", ""));
    } catch (const std::exception&) {
      return std::vector<std::string>(kRows);
    }
    return ids;
  };

  test::click(main, 600, 190);  // the first row, file29.bin
  test::pump_for(std::chrono::milliseconds(600));
  for (const auto& [key, shift] : std::vector<std::pair<const char*, bool>>{{"End", false}, {"Up", true}, {"Delete", false}}) {
    test::press_key(key, false, shift);
    test::pump_for(std::chrono::milliseconds(400));
  }
  std::vector<std::string> left;
  EXPECT_TRUE(pump_until([&] { return (left = ids_left()).size() <= kRows - 2; }, std::chrono::seconds(10)))
      << left.size() << " rows left";
  test::pump_for(std::chrono::milliseconds(500));
  left = ids_left();
  save_frame(test::grab(main), test::artifacts_folder() / "shell-delete-by-keys.png");
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kRows - 2));
  const auto kept = [&](int i) { return std::find(left.begin(), left.end(), id_of(i)) != left.end(); };
  EXPECT_TRUE(kept(kRows - 1)) << "the row clicked, now out of sight, was removed";
  EXPECT_FALSE(kept(0)) << "the last row, which End marked, is still there";
  EXPECT_FALSE(kept(1)) << "the row Shift+Up added is still there";

  // The keyboard stayed in the list, on the row that took their place (the one before them, at
  // the end): Space marks it and Delete removes it; then Up and Delete remove the row above the
  // one that took its place in turn. Each key waits for the list to have settled after the last.
  const auto settled = [&] {
    test::Frame last;
    return pump_until([&] {
      auto now = test::grab(main);
      const bool same = now.rgb == last.rgb;
      last = std::move(now);
      test::pump_for(std::chrono::milliseconds(150));
      return same;
    }, std::chrono::seconds(10));
  };
  const auto removes = [&](const std::vector<const char*>& keys, std::size_t rows_left) {
    ASSERT_TRUE(settled());
    for (const char* key : keys) {
      test::press_key(key);
      ASSERT_TRUE(settled());
    }
    EXPECT_TRUE(pump_until([&] { return (left = ids_left()).size() == rows_left; }, std::chrono::seconds(10)))
        << left.size() << " rows left after " << keys.back();
  };
  removes({"space", "Delete"}, kRows - 3);
  EXPECT_FALSE(kept(2)) << "the row before the removed ones did not get the keyboard";
  removes({"Up", "Delete"}, kRows - 4);
  EXPECT_TRUE(kept(3)) << "the row that took the removed one's place";
  EXPECT_FALSE(kept(4)) << "Up went from the row that took the removed one's place";
  save_frame(test::grab(main), test::artifacts_folder() / "shell-delete-keeps-the-keyboard.png");

  // A click on a row and Delete remove it; Delete again removes the row that took its place and
  // has the keyboard, though nothing is marked any more. The toasts of the removals take room at
  // the foot of the view while they show, and the rows move when the last one goes: the click
  // waits for them to be gone, so that the row under the pointer stays the one clicked.
  const auto no_toast = [&] {
    const auto frame = test::grab(main);
    if (frame.rgb.empty()) return false;
    for (int y = frame.height - 120; y < frame.height - 10; ++y)
      for (int x = frame.width - 300; x < frame.width - 20; ++x) {
        const auto* p = &frame.rgb[(static_cast<std::size_t>(y) * frame.width + x) * 3];
        if (p[0] < 0x40 && p[1] < 0x40 && p[2] < 0x50) return false;  // a toast's dark card
      }
    return true;
  };
  ASSERT_TRUE(pump_until(no_toast, std::chrono::seconds(30)));
  ASSERT_TRUE(settled());
  test::click(main, 600, 190);
  removes({"Delete"}, kRows - 5);
  removes({"Delete"}, kRows - 6);
  save_frame(test::grab(main), test::artifacts_folder() / "shell-delete-twice-after-a-click.png");
}


inline constexpr const char* kFileManagerXml = R"xml(<node><interface name="org.freedesktop.FileManager1">
 <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)xml";

// A burst of completions as the program meets it right after it starts: the first opens the done
// popup, the others re-route it while its page is still starting. The popup shows the latest of
// them (its Folder button reveals that file), one notification counts them all, and once the
// popup is closed the main window has the keyboard again (Ctrl+N opens the add dialog there).
TEST_F(Program, ABurstOfCompletionsShowsTheLatestInTheDonePopupAndNotifiesOnce) {
  constexpr int kFiles = 8;
  test::NotificationServer notifications;
  std::mutex shown_mutex;
  std::vector<std::string> shown;  // the addresses the file manager was asked to show
  test::FakeService file_manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                                 [&](const std::string& method, GVariant* params, const std::string&) -> GVariant* {
                                   if (method == "ShowItems") {
                                     GVariantIter* uris = nullptr;
                                     const gchar* startup = nullptr;
                                     g_variant_get(params, "(as&s)", &uris, &startup);
                                     const gchar* uri = nullptr;
                                     std::lock_guard lock(shown_mutex);
                                     while (g_variant_iter_next(uris, "&s", &uri)) shown.emplace_back(uri);
                                     g_variant_iter_free(uris);
                                   }
                                   return nullptr;
                                 });
  // Every file waits until all have been asked for, then they finish a few milliseconds apart.
  velloran::testing::TestHttpServer server;
  auto asked = std::make_shared<std::set<std::string>>();
  auto gate_mutex = std::make_shared<std::mutex>();
  auto gate = std::make_shared<std::condition_variable>();
  for (int i = 0; i < kFiles; ++i) {
    auto file = std::make_shared<velloran::testing::ServedFile>();
    file->options.body = velloran::testing::test_bytes(20'000, static_cast<unsigned>(i + 1));
    const auto serve = velloran::testing::serve_file(file);
    server.route("/f" + std::to_string(i) + ".bin",
                 [=](const velloran::testing::ServerRequest& request, velloran::testing::Connection& connection) {
                   {
                     std::unique_lock lock(*gate_mutex);
                     asked->insert(request.target);
                     gate->notify_all();
                     gate->wait_for(lock, std::chrono::seconds(30), [&] { return asked->size() >= kFiles; });
                   }
                   connection.sleep(std::chrono::milliseconds(20 * i));
                   serve(request, connection);
                 });
  }
  std::filesystem::create_directories(data());
  {
    auto store = load_store(data());
    {
      auto s = store->settings.write();
      s->theme = "light";
      s->onboardingDone = true;
      s->maxParallel = kFiles;
      s->notifyOnComplete = true;
      s->showCompletePopup = true;
    }
    save_settings(*store);
    for (int i = 0; i < kFiles; ++i) {
      Download d = served_record(server);
      d.id = std::string(31, '0') + std::to_string(i);
      d.url = server.url("/f" + std::to_string(i) + ".bin");
      d.title = d.fileName = "f" + std::to_string(i) + ".bin";
      d.createdAt = i;
      store->downloads.write()->push_back(d);
    }
    persist_downloads(*store);
  }
  start({});
  unsigned long main = 0, popup = 0;
  ASSERT_TRUE(pump_until([&] {
    main = window_of_width(1120);
    return main && test::colours(test::grab(main)) > 20;
  }, std::chrono::seconds(30))) << log_text();

  // All done, and which finished last, by the records' own finishing times.
  std::string last;
  ASSERT_TRUE(pump_until([&] {
    try {
      const auto file = nlohmann::json::parse(read_all(data() / "downloads.json"));
      std::int64_t latest = -1;
      int finished = 0;
      for (const auto& d : file.is_array() ? file : file.value("downloads", nlohmann::json::array())) {
        if (d.value("status", "") != "completed") continue;
        ++finished;
        if (const std::int64_t at = d.value("finishedAt", std::int64_t{0}); at > latest) {
          latest = at;
          last = d.value("fileName", "");
        }
      }
      return finished == kFiles;
    } catch (const std::exception&) {
      return false;
    }
  }, std::chrono::seconds(60))) << log_text();

  ASSERT_TRUE(pump_until([&] { return !notifications.seen().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(notifications.seen().front().first, std::to_string(kFiles) + " downloads complete");

  // The popup, drawn and fitted to its card; then its Folder button (left of Open, above the
  // "Don't show again" line), which reveals the popup's download and closes it.
  ASSERT_TRUE(pump_until([&] {
    popup = window_of_width(396);
    return popup && test::colours(test::grab(popup)) > 20;
  }, std::chrono::seconds(30))) << log_text();
  int height = 0;
  pump_until([&] {
    const int now = test::box_of(popup).height;
    const bool steady = now == height;
    height = now;
    test::pump_for(std::chrono::milliseconds(300));
    return steady;
  }, std::chrono::seconds(5));
  save_frame(test::grab(popup), test::artifacts_folder() / "shell-done-after-burst.png");
  const double light_before = test::light_share(test::grab(main));
  test::click(popup, 100, height - 66);
  std::vector<std::string> revealed;
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(shown_mutex);
    revealed = shown;
    return !revealed.empty();
  }, std::chrono::seconds(10))) << "the popup's Folder button did nothing";
  EXPECT_TRUE(revealed.front().ends_with("/" + last)) << revealed.front() << " shown; the last to finish was " << last;

  // The popup has gone; the keys reach the main window.
  ASSERT_TRUE(pump_until([&] { return window_of_width(396) == 0; }, std::chrono::seconds(10)));
  test::pump_for(std::chrono::milliseconds(500));
  expect_ctrl_n_opens_a_dialog(main, light_before);
  save_frame(test::grab(main), test::artifacts_folder() / "shell-ctrl-n-after-popup.png");
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// Popups that come while a dialog of the main window is open, as the window manager and the keys
// of the X server meet them: the first popup after the start and a later one stay under the main
// window without the keyboard (Escape still closes the dialog); once it closes, the popup comes up
// and, being the confirm popup, takes the keyboard.
TEST_F(Program, APopupWaitsUnderAnOpenDialogWithoutTakingTheKeyboard) {
  velloran::testing::TestHttpServer server;
  for (const char* path : {"/a.bin", "/b.bin"}) {
    auto file = std::make_shared<velloran::testing::ServedFile>();
    file->options.body = velloran::testing::test_bytes(1000);
    server.route(path, velloran::testing::serve_file(file));
  }
  set_settings(data(), [](Settings& s) {
    s.theme = "light";
    s.onboardingDone = true;
    s.showAddPopup = true;
  });
  start({});
  unsigned long main = 0;
  ASSERT_TRUE(pump_until([&] {
    main = window_of_width(1120);
    return main && test::colours(test::grab(main)) > 20 && test::active_window() == main;
  }, std::chrono::seconds(30))) << log_text();

  // What the extension sends when the browser hands over a download.
  const auto browser_add = [&](const std::string& path) {
    const auto r = native_host::bridge_request(data(), "chrome-extension://" + std::string(kChromiumExtensionId) + "/",
                                               nlohmann::json{{"type", "add"}, {"url", server.url(path)}}, std::chrono::seconds(10));
    ASSERT_EQ(r.outcome, native_host::Exchange::answered);
    EXPECT_EQ(r.reply.value("ok", false), true) << r.reply.dump();
  };
  // The side bar's share of light pixels, away from where the popup stands (its pixels, of
  // another depth, read as black in the main window's).
  const auto light = [&] {
    auto f = test::grab(main);
    test::Frame side{std::min(f.width, 140), f.height, {}};
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < side.width; ++x)
        for (int c = 0; c < 3; ++c) side.rgb.push_back(f.rgb[(static_cast<std::size_t>(y) * f.width + x) * 3 + c]);
    return test::light_share(side);
  };
  // The ribbon's Options button opens the settings, whose backdrop darkens the side bar.
  constexpr int options_x = 800, options_y = 75;
  double bright = 0;
  ASSERT_TRUE(pump_until([&] { return (bright = light()) > 0.5; }, std::chrono::seconds(10))) << bright;
  const auto open_settings = [&] {
    // The main window has the keyboard first (a click on it where the popup does not stand; the
    // click that activates a window goes no further). The next click comes after the double-click
    // time (GTK's 400 ms: the test's session has no settings daemon), counted in the X server's
    // time, so that it is a click of its own however slowly the events are handled.
    if (test::active_window() != main) {
      test::click(main, 600, 600);
      ASSERT_TRUE(pump_until([&] { return test::active_window() == main; }, std::chrono::seconds(10)));
      test::pump_for(std::chrono::milliseconds(500));
    }
    test::click(main, options_x, options_y);
    double now = 0;
    EXPECT_TRUE(pump_until([&] { return (now = light()) < bright - 0.2; }, std::chrono::seconds(10)))
        << "the settings did not open (light " << bright << " → " << now << ")";
    save_frame(test::grab(main), test::artifacts_folder() / "shell-popup-settings-open.png");
  };
  const auto stacking = [] {
    std::ostringstream s;
    for (const auto id : test::stacking_order()) s << std::hex << "0x" << id << " ";
    s << "active 0x" << std::hex << test::active_window();
    return s.str();
  };
  // While the dialog is open: the popup is on the screen under the main window, which keeps the
  // keyboard; Escape reaches the dialog. Then the popup comes up with the keyboard.
  const auto waits_under_then_comes_up = [&](const char* which, unsigned long& popup) {
    SCOPED_TRACE(which);
    EXPECT_TRUE(pump_until([&] {
      popup = window_of_width(396);
      return popup && test::stands_above(main, popup) && test::active_window() == main;
    }, std::chrono::seconds(15))) << "the popup stood above the dialog or took the keyboard: " << stacking();
    // Its page has drawn the request and fitted the window to it: it had every chance to come up.
    EXPECT_TRUE(pump_until([&] { return popup && test::box_of(popup).height != 220; }, std::chrono::seconds(15)));
    EXPECT_TRUE(test::stands_above(main, popup)) << stacking();
    EXPECT_EQ(test::active_window(), main) << stacking();
    save_frame(test::grab(main), test::artifacts_folder() / (std::string("shell-popup-under-dialog-") + which + ".png"));
    test::press_key("Escape");
    double now = 0;
    EXPECT_TRUE(pump_until([&] { return (now = light()) > bright - 0.05; }, std::chrono::seconds(10)))
        << "Escape did not close the settings: the keyboard was not in the main window (light " << bright << " → " << now << ")";
    save_frame(test::grab(main), test::artifacts_folder() / (std::string("shell-popup-after-escape-") + which + ".png"));
    EXPECT_TRUE(pump_until([&] { return test::stands_above(popup, main) && test::active_window() == popup; },
                           std::chrono::seconds(10)))
        << "the popup did not come up with the keyboard once the dialog closed: " << stacking();
  };

  unsigned long first = 0, later = 0;
  open_settings();
  browser_add("/a.bin");
  waits_under_then_comes_up("the first after the start", first);

  // The settings again, over the popup that is up: it goes under; the next request re-routes it.
  open_settings();
  EXPECT_TRUE(pump_until([&] { return test::stands_above(main, first) && test::active_window() == main; },
                         std::chrono::seconds(10))) << stacking();
  browser_add("/b.bin");
  waits_under_then_comes_up("a later one", later);
  EXPECT_EQ(first, later) << "one confirm window";
}

// Escape in the confirm popup, which comes up holding the keyboard, is its Cancel: the window
// goes, nothing is added, and the keys reach the main window again (Ctrl+N opens the add dialog
// there, which also shows that the page has handled every key before it).
TEST_F(Program, EscapeInTheConfirmPopupDropsTheRequest) {
  velloran::testing::TestHttpServer server;
  auto file = std::make_shared<velloran::testing::ServedFile>();
  file->options.body = velloran::testing::test_bytes(1000);
  server.route("/a.bin", velloran::testing::serve_file(file));
  set_settings(data(), [](Settings& s) {
    s.theme = "light";
    s.onboardingDone = true;
    s.showAddPopup = true;
  });
  start({});
  unsigned long popup = 0;
  const unsigned long main = main_then_browser_add(data(), server.url("/a.bin"));
  ASSERT_NE(main, 0u) << log_text();
  // Up with the keyboard, its page drawn and the window fitted to the card.
  ASSERT_TRUE(pump_until([&] {
    popup = window_of_width(396);
    return popup && test::active_window() == popup && test::box_of(popup).height != 220 && test::colours(test::grab(popup)) > 20;
  }, std::chrono::seconds(20))) << log_text();
  save_frame(test::grab(popup), test::artifacts_folder() / "shell-confirm-before-escape.png");
  test::press_key("Escape");
  EXPECT_TRUE(pump_until([&] { return window_of_width(396) == 0; }, std::chrono::seconds(10)))
      << "Escape left the confirm popup on the screen";
  EXPECT_TRUE(pump_until([&] { return test::active_window() == main; }, std::chrono::seconds(10)))
      << "the keyboard did not go back to the main window";
  const double light_before = test::light_share(test::grab(main));
  expect_ctrl_n_opens_a_dialog(main, light_before);
  nlohmann::json list = nlohmann::json::array();
  try {
    list = nlohmann::json::parse(read_all(data() / "downloads.json"));
  } catch (const std::exception&) {
  }
  const auto& records = list.is_array() ? list : list.value("downloads", nlohmann::json::array());
  EXPECT_TRUE(records.empty()) << "the request was added: " << list.dump();
  EXPECT_FALSE(std::filesystem::exists(root / "downloads" / "a.bin"));
}

// A browser download started from the confirm popup ends in that popup ("Done" and its Open):
// no done popup comes up beside it for the same file.
TEST_F(Program, ABrowserDownloadStartedInTheConfirmPopupEndsThereWithoutASecondPopup) {
  test::NotificationServer notifications;
  velloran::testing::TestHttpServer server;
  auto file = std::make_shared<velloran::testing::ServedFile>();
  file->options.body = velloran::testing::test_bytes(1000);
  server.route("/a.bin", velloran::testing::serve_file(file));
  set_settings(data(), [&](Settings& s) {
    s.theme = "light";
    s.onboardingDone = true;
    s.showAddPopup = true;
    s.showCompletePopup = true;
    s.notifyOnComplete = true;
    s.downloadDir = (root / "downloads").string();
    s.sortIntoCategories = false;
  });
  start({});
  unsigned long popup = 0;
  const unsigned long main = main_then_browser_add(data(), server.url("/a.bin"));
  ASSERT_NE(main, 0u) << log_text();
  // The request drawn and the card at rest (it springs in): its Start button, in the accent
  // colour, is the lowest one on the card, and stays where it was found.
  std::optional<std::pair<int, int>> start_at, before;
  ASSERT_TRUE(pump_until([&] {
    popup = window_of_width(396);
    before = start_at;
    // Fitted to the card (no longer 220 high) once the request is drawn.
    start_at = popup && test::box_of(popup).height != 220 ? lowest_accent_block(test::grab(popup)) : std::nullopt;
    return start_at && before == start_at;
  }, std::chrono::seconds(20))) << log_text();
  test::click(popup, start_at->first, start_at->second);
  // The notification comes a moment after the completion, by which time a done popup routed at
  // the completion would long be on the screen.
  ASSERT_TRUE(pump_until([&] { return !notifications.seen().empty(); }, std::chrono::seconds(30))) << log_text();
  EXPECT_EQ(notifications.seen().front(), (std::pair<std::string, std::string>{"Download complete", "a.bin"}));
  test::pump_for(std::chrono::milliseconds(500));
  std::size_t popups = 0;
  for (const auto id : test::viewable_windows("Velloran"))
    if (test::box_of(id).width == 396) ++popups;
  EXPECT_EQ(popups, 1u) << "a done popup came up beside the confirm popup that shows the same download";
  save_frame(test::grab(popup), test::artifacts_folder() / "shell-confirm-done.png");
  EXPECT_EQ(std::filesystem::file_size(root / "downloads" / "a.bin"), 1000u);
}

}  // namespace
}  // namespace velloran
