#include "framework/autostart.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace velloran::framework {
namespace {

std::string entry_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

TEST(Autostart, EntryLaunchesThisProgramInTheBackground) {
  const auto text = autostart_entry_text("/usr/bin/velloran");
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Velloran\n"), std::string::npos);
  EXPECT_NE(text.find("\nTerminal=false\n"), std::string::npos);
}

// Exec is a command line (quoted, the launcher's escapes, then the file's); TryExec a plain path
// with only the file's escapes.
TEST(Autostart, ProgramPathIsQuotedAndEscapedForTheLauncher) {
  struct Case {
    const char* path;
    const char* exec;
    const char* try_exec;
  } cases[] = {
      {"/usr/bin/velloran", "/usr/bin/velloran --background", "/usr/bin/velloran"},
      {"/opt/My Apps/velloran", "\"/opt/My Apps/velloran\" --background", "/opt/My Apps/velloran"},
      {"/opt/100%/velloran", "/opt/100%%/velloran --background", "/opt/100%/velloran"},
      {"/opt/a$b/velloran", "\"/opt/a\\\\$b/velloran\" --background", "/opt/a$b/velloran"},
      {"/opt/a\"b/velloran", "\"/opt/a\\\\\"b/velloran\" --background", "/opt/a\"b/velloran"},
      {"/opt/a\\b/velloran", "\"/opt/a\\\\\\\\b/velloran\" --background", "/opt/a\\\\b/velloran"},
      {"/opt/it's/velloran", "\"/opt/it's/velloran\" --background", "/opt/it's/velloran"},
      {"/opt/a\nb/velloran", "\"/opt/a\\nb/velloran\" --background", "/opt/a\\nb/velloran"},
  };
  for (const auto& c : cases) {
    const auto text = autostart_entry_text(c.path);
    EXPECT_EQ(entry_value(text, "Exec"), c.exec) << c.path;
    EXPECT_EQ(entry_value(text, "TryExec"), c.try_exec) << c.path;
  }
}

TEST(Autostart, SwitchingOnWritesThePrivateEntryAndOffRemovesIt) {
  test::TempFolder tmp;
  const auto entry = tmp.path() / "config" / "autostart" / "velloran.desktop";
  std::string error;
  EXPECT_FALSE(start_on_login_enabled(entry));
  ASSERT_TRUE(set_start_on_login(true, "/usr/bin/velloran", error, entry)) << error;
  EXPECT_TRUE(start_on_login_enabled(entry));
  std::ifstream in(entry);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), autostart_entry_text("/usr/bin/velloran"));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(set_start_on_login(false, "/usr/bin/velloran", error, entry)) << error;
  EXPECT_FALSE(start_on_login_enabled(entry));
  EXPECT_TRUE(set_start_on_login(false, "/usr/bin/velloran", error, entry)) << "switching off twice is fine";
}

// An entry written before entries named the program to try first: ours (its Exec starts this
// program) gains a TryExec before its Exec, everything else of it kept; another program's entry,
// one that has TryExec already, or a missing one is left as it is.
TEST(Autostart, AnOlderEntryOfOursGainsTryExec) {
  test::TempFolder tmp;
  const auto entry = tmp.path() / "velloran.desktop";
  const auto read = [&] {
    std::ifstream in(entry);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  struct Case {
    const char* program;
    std::string before;
    std::string after;  // empty: left as it is
  } cases[] = {
      {"/usr/bin/velloran",
       "[Desktop Entry]\nType=Application\nName=Velloran\nExec=/usr/bin/velloran --background\nX-GNOME-Autostart-enabled=false\n",
       "[Desktop Entry]\nType=Application\nName=Velloran\nTryExec=/usr/bin/velloran\nExec=/usr/bin/velloran --background\n"
       "X-GNOME-Autostart-enabled=false\n"},
      // Quoted and escaped for the launcher and for the file, as we write such a path.
      {"/opt/My Apps/100%/a$b/velloran",
       "[Desktop Entry]\nExec = \"/opt/My Apps/100%%/a\\\\$b/velloran\" --background\n",
       "[Desktop Entry]\nTryExec=/opt/My Apps/100%/a$b/velloran\nExec = \"/opt/My Apps/100%%/a\\\\$b/velloran\" --background\n"},
      {"/usr/bin/velloran", "[Desktop Entry]\nExec=/usr/local/bin/other --background\n", ""},
      {"/usr/bin/velloran", "[Desktop Entry]\nExec=/usr/bin/velloran-old --background\n", ""},
      {"/usr/bin/velloran", "[Desktop Entry]\nTryExec=/usr/bin/velloran\nExec=/usr/bin/velloran --background\n", ""},
      // An Exec of another group is not the entry's.
      {"/usr/bin/velloran", "[Desktop Entry]\nName=Velloran\n[Desktop Action x]\nExec=/usr/bin/velloran\n", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(entry, std::ios::trunc) << c.before;
    std::string error = "stale";
    EXPECT_EQ(add_missing_try_exec(c.program, error, entry), !c.after.empty()) << c.before;
    EXPECT_EQ(error, "") << c.before;
    EXPECT_EQ(read(), c.after.empty() ? c.before : c.after);
  }
  // The entry we write today is left alone.
  std::string error;
  ASSERT_TRUE(set_start_on_login(true, "/opt/My Apps/velloran", error, entry)) << error;
  EXPECT_FALSE(add_missing_try_exec("/opt/My Apps/velloran", error, entry));
  EXPECT_EQ(read(), autostart_entry_text("/opt/My Apps/velloran"));
  std::filesystem::remove(entry);
  EXPECT_FALSE(add_missing_try_exec("/usr/bin/velloran", error, entry));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(Autostart, EntryPathFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(autostart_entry_path(), std::filesystem::path("/tmp/cfg/autostart/velloran.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(autostart_entry_path().filename(), "velloran.desktop");
  EXPECT_EQ(autostart_entry_path().parent_path().parent_path().filename(), ".config");
  if (saved) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace velloran::framework
