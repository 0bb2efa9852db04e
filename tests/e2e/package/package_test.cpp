// The Debian package as a user's package installer gets it: built by CPack from this tree, its
// metadata, contents and desktop entry read back, and the program extracted from it started
// with fresh XDG folders until its main window shows.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "support/need_tool.h"

// Checks the package in two ways: by reading what dpkg-deb reports and extracts, and by starting
// the extracted program on a display. The fixture finds or builds the .deb before any test body
// and leaves its path in static members. Each test then unpacks it into its own folder under a
// scratch root that is removed at the end. Tools that finish by themselves go through run(), which
// blocks; the program itself is spawned asynchronously, because the test must poll for its window
// while it is running.
extern char** environ;

namespace velloran {
namespace {

namespace fs = std::filesystem;

struct Run {
  // The exit code, or -1 when the command could not be started or was ended by a signal, so
  // comparing with 0 covers every failure.
  int status = -1;
  std::string out;
};

// Runs argv (searched in PATH) and gathers its standard output and error.
Run run(std::vector<std::string> argv, const std::vector<std::string>* env = nullptr) {
  // GLib wants null-terminated arrays of writable strings. These pointers lead into argv, taken by
  // value, which must stay unchanged until the spawn returns.
  std::vector<gchar*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<gchar*> envp;
  if (env) {
    env_copy = *env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  gchar* out = nullptr;
  gchar* err = nullptr;
  Run r;
  if (!g_spawn_sync(nullptr, args.data(), env ? envp.data() : nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                    &r.status, nullptr))
    return r;
  // The two streams are joined, not interleaved: all standard output comes first, then all
  // standard error.
  r.out = std::string(out ? out : "") + (err ? err : "");
  g_free(out);
  g_free(err);
  r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
  return r;
}

// A failed build is not reported where it happens: deb merely stays empty, and SetUp turns that
// into a failure showing cpack's output.
class Package : public ::testing::Test {
 protected:
  // The package is made once for both tests (each runs in a process of its own), and again
  // only when the program was built anew.
  static void SetUpTestSuite() {
    // The process id keeps tests running at the same time out of each other's folders; a leftover
    // from an earlier process with the same id is cleared first.
    root = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("package-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const auto out = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" / "package-deb";
    const auto program = fs::path(VELLORAN_BINARY_DIR) / "src" / "app" / "velloran";
    std::error_code ec;
    // With ec, a missing folder gives an empty loop instead of an exception. A package counts as
    // current only if strictly newer than the program; an equal time means building again.
    for (const auto& e : fs::directory_iterator(out, ec)) {
      if (e.path().extension() == ".deb" && fs::last_write_time(e.path()) > fs::last_write_time(program)) deb = e.path();
    }
    if (!deb.empty()) return;
    // Stale packages go first, so that any .deb found after cpack is one it has just made.
    fs::remove_all(out, ec);
    fs::create_directories(out);
    const auto made = run({"cpack", "-G", "DEB", "--config", VELLORAN_CPACK_CONFIG, "-B", out.string()});
    build_log = made.out;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".deb") deb = e.path();
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A fatal failure here keeps the test body from running with an empty path.
  void SetUp() override { ASSERT_FALSE(deb.empty()) << "cpack made no package:\n" << build_log; }

  static inline fs::path root;
  static inline fs::path deb;
  static inline std::string build_log;
};

// An unreadable file gives an empty string, just as an empty file does, so callers must check for
// that before searching with the result.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A line "Field: value" of dpkg-deb --info.
std::string field(const std::string& info, const std::string& name) {
  std::istringstream lines(info);
  std::string line;
  while (std::getline(lines, line)) {
    // The name must be the first thing after the indent. Looking for "Depends" in " Pre-Depends:
    // x" finds it at 5 while the text starts at 1, so the line is passed over. For " Version:
    // 1.0.1" both are 1, and the value starts at 1 + 7 + 2 = 10.
    const auto at = line.find(name + ": ");
    if (at != std::string::npos && line.find_first_not_of(' ') == at) return line.substr(at + name.size() + 2);
  }
  return {};
}

TEST_F(Package, MetadataContentsAndDesktopEntry) {
  const auto info = run({"dpkg-deb", "--info", deb.string()});
  ASSERT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(field(info.out, "Package"), "velloran");
  EXPECT_EQ(field(info.out, "Version"), "1.0.1");
  EXPECT_EQ(field(info.out, "Architecture"), "amd64");
  const auto depends = field(info.out, "Depends");
  // Matching by substring lets version limits and suffixed names through, such as libcurl4t64 for
  // libcurl4.
  for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libssl3"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from: " << depends;
  }
  EXPECT_NE(field(info.out, "Recommends").find("yt-dlp"), std::string::npos);

  const auto contents = run({"dpkg-deb", "--contents", deb.string()});
  ASSERT_EQ(contents.status, 0) << contents.out;
  for (const char* path : {"./usr/bin/velloran", "./usr/share/applications/velloran.desktop",
                           "./usr/share/icons/hicolor/512x512/apps/velloran.png",
                           "./usr/share/velloran/extension/chrome/manifest.json",
                           "./usr/share/velloran/extension/firefox/manifest.json",
                           "./etc/chromium/native-messaging-hosts/com.velloran.host.json",
                           "./etc/opt/chrome/native-messaging-hosts/com.velloran.host.json",
                           "./usr/lib/mozilla/native-messaging-hosts/com.velloran.host.json"}) {
    // The leading space and the newline pin the whole path, so a longer name or a directory,
    // listed with a closing slash, does not match.
    EXPECT_NE(contents.out.find(std::string(" ") + path + "\n"), std::string::npos) << path << "\n" << contents.out;
  }
  // Files under /etc that dpkg would keep after the package is removed: the host manifests must go.
  const auto conffiles = run({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -xO ./conffiles 2>/dev/null", deb.string()});
  EXPECT_EQ(conffiles.out.find("native-messaging-hosts"), std::string::npos) << conffiles.out;
  // Every shared library of ours the build made goes into the package with the program.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(fs::path(VELLORAN_BINARY_DIR) / "src", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Takes "libx.so" but not versioned names such as "libx.so.1".
    if (it->is_regular_file() && name.find(".so") != std::string::npos && name.find(".so.") == std::string::npos &&
        name.ends_with(".so")) {
      EXPECT_NE(contents.out.find("/" + name + "\n"), std::string::npos) << name << " is not in the package";
    }
  }

  const auto unpacked = root / "unpacked";
  ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), unpacked.string()}).status, 0);
  // The browsers' manifests for every account name the installed program and our extension.
  for (const char* manifest : {"etc/chromium/native-messaging-hosts/com.velloran.host.json",
                               "etc/opt/chrome/native-messaging-hosts/com.velloran.host.json",
                               "usr/lib/mozilla/native-messaging-hosts/com.velloran.host.json"}) {
    const auto text = run({"cat", (unpacked / manifest).string()}).out;
    EXPECT_NE(text.find("\"path\": \"/usr/bin/velloran\""), std::string::npos) << manifest << "\n" << text;
    EXPECT_NE(text.find("\"name\": \"com.velloran.host\""), std::string::npos) << manifest << "\n" << text;
    // Firefox names the permitted callers by extension id, Chromium browsers by origin, hence the
    // different key.
    EXPECT_NE(text.find(std::string(manifest).starts_with("usr/lib/mozilla") ? "\"allowed_extensions\"" : "\"allowed_origins\""),
              std::string::npos) << manifest << "\n" << text;
  }
  const auto validated = run({"desktop-file-validate", (unpacked / "usr/share/applications/velloran.desktop").string()});
  EXPECT_EQ(validated.status, 0) << validated.out;
  // The validator can print warnings and hints and still exit with 0, so its output has to be
  // empty too.
  EXPECT_EQ(validated.out, "");
  // The program (its page is packed into the desktop library) carries the built page, never the
  // placeholder that says it is missing.
  std::string program_bytes;
  for (const char* part : {"usr/bin", "usr/lib"}) {
    for (const auto& e : fs::recursive_directory_iterator(unpacked / part, ec)) {
      if (e.is_regular_file()) program_bytes += read_file(e.path());
    }
  }
  const auto page = read_file(fs::path(VELLORAN_SOURCE_DIR) / "ui/dist/index.html");
  // An empty page would be found in any bytes, making the next check meaningless.
  ASSERT_FALSE(page.empty()) << "the page is not built (ui/dist/index.html)";
  EXPECT_NE(program_bytes.find(page), std::string::npos) << "the program does not carry ui/dist/index.html";
  const auto placeholder = read_file(fs::path(VELLORAN_SOURCE_DIR) / "src/framework/placeholder/index.html");
  ASSERT_FALSE(placeholder.empty());
  EXPECT_EQ(program_bytes.find(placeholder), std::string::npos) << "the program carries the placeholder page";

  // The program's libraries all resolve from the system and the package itself.
  const auto ldd = run({"ldd", (unpacked / "usr/bin/velloran").string()});
  EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
}

// The tree also lists windows that are not mapped, so each candidate is asked for its map state.
// The quoted name can match a title or a class, so several lines may qualify and the search goes
// on past those not viewable.
bool window_viewable() {
  const auto tree = run({"xwininfo", "-root", "-tree"}).out;
  std::istringstream lines(tree);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"Velloran\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    // Each window's line in the tree begins with its id.
    words >> id;
    if (run({"xwininfo", "-id", id}).out.find("Map State: IsViewable") != std::string::npos) return true;
  }
  return false;
}

TEST_F(Package, ExtractedProgramShowsItsWindow) {
  VL_NEED_TOOL(test::desktop_available(), "no display or session bus (Xvfb, dbus-run-session missing?)");
  test::start_window_manager();
  const auto unpacked = root / "started";
  ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), unpacked.string()}).status, 0);
  const auto home = root / "home";
  for (const char* sub : {"data", "config", "run"}) fs::create_directories(home / sub);
  // The XDG rules want the runtime folder open to its owner alone; the umask could have left it
  // wider.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // Inherited values must go before the new ones are added, as a lookup may stop at the first of
    // two equal names. Everything else stays, including the display and session bus addresses the
    // program needs.
    if (v.starts_with("XDG_") || v.starts_with("VL_LOG=") || v.starts_with("HOME=")) continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  // Pointers are gathered only once env is complete, since a growing vector may move its strings.
  std::vector<gchar*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = (unpacked / "usr/bin/velloran").string();
  gchar* argv[] = {program.data(), nullptr};
  GPid pid = 0;
  // Without DO_NOT_REAP_CHILD GLib would not leave the child for the waitpid below.
  ASSERT_TRUE(g_spawn_async(home.c_str(), argv, envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));

  // From here on the checks are non-fatal, so a failure still reaches the kill and no program is
  // left running.
  EXPECT_TRUE(test::pump_until(window_viewable, std::chrono::seconds(30)));
  // Set up in its fresh data folder: the list is written by the first checkpoint.
  EXPECT_TRUE(test::pump_until([&] { return fs::exists(home / "data" / "Velloran" / "downloads.json"); },
                               std::chrono::seconds(15)));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace velloran
