/*
 * Checks the naming, pruning and writing of hang dumps against a real temporary folder and a real
 * blocked thread. The pruning test sets file times by hand so that age and name order disagree.
 * The report test parks a named thread in an exported function, writes a report about it from the
 * main thread, and then searches the text for both threads and that function.
 */
#include "watchdog/hang_report.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

// Kept out of any namespace and exported so that its name shows in the captured stack.
extern "C" __attribute__((noinline)) void velloran_test_stuck_here(std::atomic<bool>* release) {
  while (!release->load()) ::usleep(1000);
  asm volatile("" ::: "memory");
}

namespace velloran::watchdog {
namespace {

using test::TempFolder;

TEST(HangReport, NameCarriesPidAndSeconds) {
  EXPECT_EQ(hang_report_name(4242, 1'700'000'000), "velloran-HUNG-4242-1700000000.dmp");
  // Seconds below zero are written as 0, so no minus sign gets into the name.
  EXPECT_EQ(hang_report_name(7, -5), "velloran-HUNG-7-0.dmp");
}

TEST(HangReport, PruningKeepsFiveNewestDumpsAndTouchesNothingElse) {
  TempFolder tmp;
  const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10);
  // Names sort the other way round from their ages, so sorting by name would pick wrong.
  for (int i = 0; i < 7; ++i) {
    // i = 0 gives name 100 with the oldest time and i = 6 gives name 94 with the newest, so
    // keeping five must drop 100 and 99.
    const auto p = tmp.path() / ("velloran-HUNG-1-" + std::to_string(100 - i) + ".dmp");
    std::ofstream(p) << i;
    std::filesystem::last_write_time(p, base + std::chrono::minutes(i));
  }
  // The extension match is exact and case-sensitive, and std::filesystem treats a bare .dmp as a
  // name without an extension.
  for (const char* other : {".dmp", "a.DMP", "b.dmp.txt", "c.mdmp", "notes.txt"}) std::ofstream(tmp.path() / other) << "x";

  auto listed = list_dump_files(tmp.path());
  EXPECT_EQ(listed.size(), 7u);
  prune_dump_files(tmp.path(), 5);

  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"velloran-HUNG-1-94.dmp", "velloran-HUNG-1-95.dmp", "velloran-HUNG-1-96.dmp",
                                         "velloran-HUNG-1-97.dmp", "velloran-HUNG-1-98.dmp", ".dmp", "a.DMP",
                                         "b.dmp.txt", "c.mdmp", "notes.txt"}));
}

TEST(HangReport, ListsEveryThreadAndTheStuckThreadsStack) {
  TempFolder tmp;
  prepare_backtraces();
  std::atomic<bool> release{false};
  // 0 means the thread has not started. The id is stored after the name is set, so the name is in
  // place once the wait ends.
  std::atomic<pid_t> tid{0};
  std::thread stuck([&] {
    ::pthread_setname_np(::pthread_self(), "vl-stuck");
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    velloran_test_stuck_here(&release);
  });
  while (tid.load() == 0) std::this_thread::yield();

  auto outcome = write_hang_report(tmp.path(), ::getpid(), 1'700'000'000, tid.load(), 12'345);
  // Release and join come before the first ASSERT: a failed one returns from the test, and
  // destroying a joinable std::thread ends the process.
  release = true;
  stuck.join();

  ASSERT_TRUE(outcome.written) << outcome.error;
  EXPECT_EQ(outcome.path.filename(), hang_report_name(::getpid(), 1'700'000'000));
  std::ifstream in(outcome.path);
  std::stringstream s;
  s << in.rdbuf();
  const auto text = s.str();
  EXPECT_NE(text.find("unresponsive for ~12345 ms"), std::string::npos);
  EXPECT_NE(text.find(std::to_string(tid.load()) + " vl-stuck "), std::string::npos) << text;
  // Linux names the main thread after the executable, so this relies on the test binary being
  // called watchdog_test.
  EXPECT_NE(text.find(std::to_string(::getpid()) + " watchdog_test"), std::string::npos) << text;
  EXPECT_NE(text.find("velloran_test_stuck_here"), std::string::npos) << text;
}

TEST(HangReport, MissingFolderIsReportedNotThrown) {
  auto outcome = write_hang_report("/proc/self/no-such-folder", ::getpid(), 1, ::getpid(), 1);
  EXPECT_FALSE(outcome.created);
  EXPECT_FALSE(outcome.error.empty());
}

}  // namespace
}  // namespace velloran::watchdog
