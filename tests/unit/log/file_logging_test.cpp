#include "log/file_logging.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "log/daily_file.h"
#include "log/log.h"
#include "support/scratch_dir.h"
#include "support/temp_folder.h"

namespace velloran::log {
namespace {

using test::TempFolder;

TEST(FileLogging, WritesTodaysFileThroughTheQueueWithTheFilter) {
  TempFolder tmp;
  struct Case {
    const char* filter;  // nullptr: VL_LOG unset
    bool own_info, own_debug, torrent_info, torrent_warn;
  } cases[] = {
      {nullptr, true, false, false, true},
      {"not a filter", true, false, false, true},
      {"debug", true, true, true, true},
      {"off", false, false, false, false},
      {"warn,velloran_lib::t=debug", true, true, false, true},
  };
  int run = 0;
  for (const auto& c : cases) {
    const auto dir = tmp.path() / std::to_string(run++);
    auto guard = init_logging(dir, c.filter);
    ASSERT_TRUE(guard);
    const auto tag = "[" + std::to_string(run) + "]";
    get("velloran_lib::t")->info("own info {}", tag);
    get("velloran_lib::t")->debug("own debug {}", tag);
    get("libtorrent::dht")->info("torrent info {}", tag);
    get("libtorrent")->warn("torrent warn {}", tag);
    ASSERT_TRUE(guard->flush());
    const auto file = dir / "logs" / daily_file_name("velloran", "log", std::chrono::system_clock::now());
    EXPECT_EQ(guard->current_file(), file);
    const auto text = velloran::testing::read_file(file);
    const auto has = [&](const std::string& s) { return text.find(s + " " + tag) != std::string::npos; };
    const auto label = c.filter ? c.filter : "(unset)";
    EXPECT_EQ(has("own info"), c.own_info) << label;
    EXPECT_EQ(has("own debug"), c.own_debug) << label;
    EXPECT_EQ(has("torrent info"), c.torrent_info) << label;
    EXPECT_EQ(has("torrent warn"), c.torrent_warn) << label;
    if (c.own_info) {
      EXPECT_NE(text.find("Z  info velloran_lib::t: own info"), std::string::npos) << text;
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(FileLogging, PanicLineIsFlushedAtOnce) {
  TempFolder tmp;
  auto guard = init_logging(tmp.path(), "info");
  ASSERT_TRUE(guard);
  log_panic("src/x.cpp:10: boom");
  EXPECT_NE(velloran::testing::read_file(guard->current_file()).find("error velloran_lib: PANIC: src/x.cpp:10: boom"),
            std::string::npos);
}

TEST(FileLoggingDeathTest, UncaughtExceptionOnAnyThreadIsLoggedAndFlushedBeforeTheEnd) {
  TempFolder tmp;
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  EXPECT_DEATH(
      {
        auto guard = init_logging(tmp.path(), nullptr);
        for (int i = 0; i < 1000; ++i) get("velloran_lib::busy")->info("line {}", i);  // a backlog to flush
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      "");
  const auto file = tmp.path() / "logs" / daily_file_name("velloran", "log", std::chrono::system_clock::now());
  const auto text = velloran::testing::read_file(file);
  EXPECT_NE(text.find("line 999"), std::string::npos) << file << " [" << text.size() << "]";
  EXPECT_NE(text.find("error velloran_lib: PANIC: uncaught exception: disk on fire"), std::string::npos) << text;
}

// Whether logging starts in a data folder its user may read but not write; 0 when it does not.
int read_only_folder_check() {
  char pattern[] = "/tmp/velloran-read-only-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (!folder) return 10;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool started = static_cast<bool>(init_logging(folder, nullptr));
  std::error_code ec;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(folder, ec);
  return started ? 1 : 0;
}

// Root writes into read-only folders, and tests often run as root: there the check runs in a
// child that has become an unprivileged user first.
TEST(FileLogging, ReadOnlyDataFolderGivesNoLog) {
  if (::geteuid() != 0) {
    EXPECT_EQ(read_only_folder_check(), 0) << "logging started in a read-only data folder";
    return;
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() == 0)
      ::_exit(20);
    ::_exit(read_only_folder_check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << (code == 1    ? "logging started in a read-only data folder"
                         : code == 10 ? "the unprivileged user has no temporary folder"
                                      : "could not become an unprivileged user");
}

TEST(FileLogging, DataFolderThatIsAFileGivesNoLog) {
  TempFolder tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(init_logging(tmp.path() / "file", nullptr));
}

TEST(LineQueue, DropsNewLinesWhenFullInsteadOfWaiting) {
  LineQueue queue(3);
  for (int i = 0; i < 5; ++i) queue.push({std::chrono::system_clock::now(), std::to_string(i)});
  EXPECT_EQ(queue.dropped(), 2u);
  auto lines = queue.pop_all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.front().text, "0");
  EXPECT_EQ(lines.back().text, "2");
  EXPECT_TRUE(queue.push({std::chrono::system_clock::now(), "after"}));
}

}  // namespace
}  // namespace velloran::log
