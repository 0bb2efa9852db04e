/*
 * Writes a report about a stalled process from inside that process: a thread list read from /proc
 * and the call stack of the main thread. A thread's stack can only be walked from the thread
 * itself here, so capture_backtrace sends it a signal, and the handler leaves the frames in shared
 * static storage for the requester to turn into text. Other functions name, list and prune the
 * report files.
 */
#include "watchdog/hang_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process_table.h"

namespace velloran::watchdog {
namespace {

// The stack of the interrupted thread, filled by the signal handler.
constexpr int kMaxHangFrames = 96;
std::array<void*, kMaxHangFrames> captured_frames;
// -1 means no answer yet; zero or more is the number of valid entries in captured_frames.
std::atomic<int> captured_count{-1};
std::atomic<pid_t> capture_target{0};
std::mutex capture_mutex;  // one capture at a time

// A function, not a constant, because SIGRTMIN is a run-time value in glibc.
int backtrace_signal() { return SIGRTMIN + 3; }

void on_backtrace_signal(int) {
  const int saved_errno = errno;
  // Only the thread being asked may write the shared frames; a stray signal to another thread
  // changes nothing.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == capture_target.load()) {
    // The count is stored after the frames are filled, so a requester that sees it can read them.
    // Stacks deeper than kMaxHangFrames are cut off.
    captured_count.store(::backtrace(captured_frames.data(), kMaxHangFrames));
  }
  errno = saved_errno;
}

std::string read_first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string state_name(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-wait";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return std::string("state ") + state;
  }
}

// Replaces the mangled name in a backtrace_symbols line and keeps the rest: "app(_Z3foov+0x12)
// [0x4011]" has open at 3 and plus at 11, which gives "_Z3foov" and the result "app(foo()+0x12)
// [0x4011]". Text without a name, as in "app(+0x12)", or with one the demangler refuses comes back
// unchanged.
std::string demangle_frame(const char* symbol) {
  // "binary(mangled+0x12) [0xaddr]"
  std::string text(symbol);
  const auto open = text.find('(');
  // Searching from the parenthesis skips a plus sign in the binary's own path, as in
  // "/opt/c++/app(".
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  // The demangler allocates its result with malloc, so it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

}  // namespace

// Times before the epoch count as 0: pid 42 at -5 gives "velloran-HUNG-42-0.dmp".
std::string hang_report_name(pid_t pid, std::int64_t wall_seconds) {
  return "velloran-HUNG-" + std::to_string(pid) + "-" + std::to_string(std::max<std::int64_t>(wall_seconds, 0)) +
         ".dmp";
}

// Takes every name ending in ".dmp" with something before it, so crash reports are listed along
// with hang reports. A missing folder gives an empty list, and an error midway ends the list at
// what was found.
std::vector<std::filesystem::path> list_dump_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".dmp")) out.push_back(it->path());
  }
  return out;
}

void prune_dump_files(const std::filesystem::path& folder, std::size_t keep) {
  auto dumps = list_dump_files(folder);
  if (dumps.size() <= keep) return;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> dated;
  for (auto& p : dumps) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(p, ec);
    // A file whose time cannot be read sorts as the oldest and is among the first to go.
    dated.emplace_back(ec ? std::filesystem::file_time_type::min() : t, std::move(p));
  }
  std::sort(dated.begin(), dated.end());
  // With 7 files and keep at 5, only indexes 0 and 1, the oldest, are removed. Adding keep to i
  // avoids an unsigned subtraction. A failed removal is ignored.
  for (std::size_t i = 0; i + keep < dated.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(dated[i].second, ec);
  }
}

std::string describe_threads() {
  std::vector<std::pair<long, std::string>> lines;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const auto tid_text = it->path().filename().string();
    const long tid = std::strtol(tid_text.c_str(), nullptr, 10);
    std::string name = read_first_line(it->path() / "comm");
    const auto stat = platform::read_process_stat(it->path() / "stat");
    // A thread may end between the listing and these reads; its line then shows "?" for the name
    // and "state ?".
    const char state = stat ? stat->state : '?';
    lines.emplace_back(tid, tid_text + " " + (name.empty() ? "?" : name) + " " + state_name(state));
  }
  // Sorting on the numeric id puts 99 before 100, which sorting the text would reverse.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& [tid, line] : lines) out += line + "\n";
  return out;
}

void prepare_backtraces() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    (void)::backtrace(warm, 2);  // loads the unwinder outside of any signal handler
    struct sigaction action {};
    action.sa_handler = on_backtrace_signal;
    // Lets blocking calls that the signal interrupts resume where the system supports it, instead
    // of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(backtrace_signal(), &action, nullptr);
  });
}

std::string capture_backtrace(pid_t tid) {
  prepare_backtraces();
  std::lock_guard lock(capture_mutex);
  captured_count.store(-1);
  // Both stores must precede the signal: a stale count would end the wait at once, and a stale
  // target would make the handler ignore the request.
  capture_target.store(tid);
  // tgkill addresses one thread; a signal sent to the process could be taken by any thread that
  // does not block it.
  if (::syscall(SYS_tgkill, ::getpid(), tid, backtrace_signal()) != 0) {
    return std::string("(no call stack: ") + std::strerror(errno) + ")\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Polls every 5 ms for up to a second, since a thread that blocks the signal or sits in an
  // uninterruptible wait may not answer.
  while (captured_count.load() < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int count = captured_count.load();
  capture_target.store(0);
  if (count < 0) return "(no call stack: the thread did not answer)\n";
  // Symbols are looked up here because that allocates, which a signal handler must not do. The
  // strings share one block with the array, so a single free releases them; on a null result the
  // frames print as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(captured_frames.data(), count), &std::free);
  std::string out;
  // The first frames are the signal handler and the signal trampoline.
  for (int i = 0; i < count; ++i) {
    out += "#" + std::to_string(i) + " " + (symbols ? demangle_frame(symbols.get()[i]) : "?") + "\n";
  }
  return out;
}

ReportOutcome write_hang_report(const std::filesystem::path& folder, pid_t pid, std::int64_t wall_seconds,
                                pid_t main_tid, std::uint64_t stalled_ms) {
  ReportOutcome outcome;
  outcome.path = folder / hang_report_name(pid, wall_seconds);
  // Opened before anything is gathered, so an unwritable folder costs the main thread no signal.
  const int fd = ::open(outcome.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  outcome.created = true;
  std::ostringstream text;
  text << "Velloran hang report\n"
       << "process " << pid << ", main thread " << main_tid << " unresponsive for ~" << stalled_ms << " ms\n\n"
       << "threads (id name state):\n"
       << describe_threads() << "\nmain thread call stack:\n"
       << capture_backtrace(main_tid);
  const std::string body = text.str();
  std::string_view rest = body;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome.error = std::strerror(errno);
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A close error counts only if the writes succeeded, so the first error is the one kept. After a
  // failed write the partial file stays, with created true and written false.
  if (::close(fd) != 0 && ok) {
    outcome.error = std::strerror(errno);
    ok = false;
  }
  outcome.written = ok;
  return outcome;
}

}  // namespace velloran::watchdog
