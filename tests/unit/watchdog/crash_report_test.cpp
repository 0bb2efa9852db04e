#include "watchdog/crash_report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "log/daily_file.h"
#include "support/temp_folder.h"

// The faults, kept out of any namespace and exported so that their names show in the stack.
extern "C" {
__attribute__((noinline)) void velloran_test_write_through_null() {
  *static_cast<volatile int*>(nullptr) = 1;
}
__attribute__((noinline)) void velloran_test_illegal_instruction() { __builtin_trap(); }
__attribute__((noinline)) void velloran_test_abort() { std::abort(); }
__attribute__((noinline)) void velloran_test_divide_by_zero() {
  volatile int zero = 0, seven = 7;
  volatile int result = seven / zero;
  (void)result;
}
// Reads a mapped page that lies past the end of its (empty) file.
__attribute__((noinline)) void velloran_test_read_past_mapped_file() {
  char name[] = "/tmp/velloran-bus-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  (void)page[0];
}
// Recurses until the stack runs out (the limit is never reached).
__attribute__((noinline)) int velloran_test_overflow_the_stack(long depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == std::numeric_limits<long>::max()) return pad[0];
  return velloran_test_overflow_the_stack(depth + 1) + pad[0];
}
}

namespace velloran::watchdog {
namespace {

using test::TempFolder;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

TEST(CrashReport, NameCarriesPidAndSeconds) {
  EXPECT_EQ(crash_report_name(4242, 1'700'000'000), "velloran-CRASH-4242-1700000000.dmp");
  EXPECT_EQ(crash_report_name(7, -5), "velloran-CRASH-7-0.dmp");
}

struct Fault {
  const char* what;
  void (*cause)();
  int signal;
  const char* named;  // how the log line names the signal
  const char* frame;  // a function the call stack must show
};

// Each fault in a child of its own: it leaves one line with its call stack in the day's log and
// one report in the dumps folder, and still ends by its signal.
TEST(CrashReport, FatalSignalLeavesALogLineAndAReportThenEndsTheProcess) {
  const Fault faults[] = {
      {"write through null", velloran_test_write_through_null, SIGSEGV, "SIGSEGV", "velloran_test_write_through_null"},
      {"trap", velloran_test_illegal_instruction, SIGILL, "SIGILL", "velloran_test_illegal_instruction"},
      // The call to abort is the function's last instruction, so the frame above it names libc's.
      {"abort", velloran_test_abort, SIGABRT, "SIGABRT", "(abort+"},
      {"division by zero", velloran_test_divide_by_zero, SIGFPE, "SIGFPE", "velloran_test_divide_by_zero"},
      {"read past a mapped file", velloran_test_read_past_mapped_file, SIGBUS, "SIGBUS",
       "velloran_test_read_past_mapped_file"},
      {"stack overflow", [] { (void)velloran_test_overflow_the_stack(0); }, SIGSEGV, "SIGSEGV",
       "velloran_test_overflow_the_stack"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    TempFolder tmp;
    const auto logs = tmp.path() / "logs";
    const auto dumps = tmp.path() / "dumps";  // made by the handler
    std::filesystem::create_directories(logs);
    const auto day_before = log::daily_file_name("velloran", "log", std::chrono::system_clock::now());
    std::ofstream(logs / day_before) << "an earlier line\n";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (!install_crash_handler(logs, dumps)) ::_exit(98);
      fault.cause();
      ::_exit(99);  // the fault did not happen
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), fault.signal);

    // The day's file (the one written before, unless midnight passed in between).
    const auto day_after = log::daily_file_name("velloran", "log", std::chrono::system_clock::now());
    const auto log_text = read_file(logs / day_before) + (day_after != day_before ? read_file(logs / day_after) : "");
    EXPECT_TRUE(log_text.starts_with("an earlier line\n")) << log_text;
    const auto panic = log_text.find(" error velloran_lib: PANIC: fatal signal " + std::string(fault.named));
    ASSERT_NE(panic, std::string::npos) << log_text;
    const auto report_name = "velloran-CRASH-" + std::to_string(child) + "-";
    EXPECT_NE(log_text.find("crash report " + report_name, panic), std::string::npos) << log_text;
    EXPECT_NE(log_text.find(fault.frame, panic), std::string::npos) << "no call stack in the log:\n" << log_text;
    EXPECT_EQ(log_text.find("PANIC", log_text.find("PANIC", panic) + 1), std::string::npos) << "one report only";

    const auto reports = files_in(dumps);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].filename().string().starts_with(report_name)) << reports[0];
    EXPECT_TRUE(reports[0].filename().string().ends_with(".dmp")) << reports[0];
    const auto report = read_file(reports[0]);
    EXPECT_TRUE(report.starts_with("Velloran crash report\nprocess " + std::to_string(child))) << report;
    EXPECT_NE(report.find("fatal signal " + std::string(fault.named)), std::string::npos) << report;
    const auto stack = report.find("call stack:\n");
    const auto map = report.find("memory map:\n");
    ASSERT_NE(stack, std::string::npos);
    ASSERT_NE(map, std::string::npos);
    EXPECT_NE(report.find(fault.frame, stack), std::string::npos) << report.substr(0, 4000);
    EXPECT_NE(report.find("libc.so", map), std::string::npos) << "the memory map places the addresses";
  }
}

// A fatal signal that another process sent names that process, not a faulting address (the
// sender's pid would read as one): by kill, by sigqueue, and by tgkill to the thread.
TEST(CrashReport, ASignalSentByAnotherProcessNamesItsSender) {
  enum class How { Kill, Queue, ThreadKill };
  const std::pair<How, const char*> ways[] = {{How::Kill, "kill"}, {How::Queue, "sigqueue"}, {How::ThreadKill, "tgkill"}};
  for (const auto& [how, name] : ways) {
    SCOPED_TRACE(name);
    TempFolder tmp;
    const auto logs = tmp.path() / "logs";
    const auto dumps = tmp.path() / "dumps";
    std::filesystem::create_directories(logs);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (!install_crash_handler(logs, dumps)) ::_exit(98);
      (void)::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    if (how == How::Kill) {
      ASSERT_EQ(::kill(child, SIGSEGV), 0);
    } else if (how == How::Queue) {
      ASSERT_EQ(::sigqueue(child, SIGSEGV, sigval{.sival_int = 7}), 0);
    } else {
      // The child is single-threaded: its thread id is its pid.
      ASSERT_EQ(::syscall(SYS_tgkill, child, child, SIGSEGV), 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::string log_text;
    for (const auto& f : files_in(logs)) log_text += read_file(f);
    const std::string sender = "PANIC: fatal signal SIGSEGV (invalid memory access) sent by process " +
                               std::to_string(::getpid()) + " in thread " + std::to_string(child);
    EXPECT_NE(log_text.find(sender), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find(" at address "), std::string::npos) << log_text;
    const auto reports = files_in(dumps);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(read_file(reports[0]).find("sent by process " + std::to_string(::getpid())), std::string::npos);
  }
}

}  // namespace
}  // namespace velloran::watchdog
