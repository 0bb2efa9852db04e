#include "watchdog/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velloran::watchdog {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr std::size_t kAltStackSize = 64 * 1024;

// Fixed at install time; the handler only reads them.
char logs_dir[PATH_MAX];
char dumps_dir[PATH_MAX];
std::atomic<bool> reporting{false};
std::array<void*, kMaxFrames> frames;
alignas(16) char alt_stack[kAltStackSize];

// A line under construction in a fixed buffer: text and numbers, never more than it holds.
class Text {
 public:
  Text& add(std::string_view s) {
    const std::size_t n = std::min(s.size(), sizeof buf_ - len_);
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    return *this;
  }
  Text& dec(std::uint64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  Text& hex(std::uintptr_t v) {
    add("0x");
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  [[nodiscard]] const char* c_str() {
    buf_[std::min(len_, sizeof buf_ - 1)] = '\0';
    return buf_;
  }
  [[nodiscard]] std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[PATH_MAX + 256];
  std::size_t len_ = 0;
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "unknown signal";
  }
}

// The UTC calendar day and time of `seconds` since the epoch, without the C library's time zone
// machinery (which takes locks).
struct UtcTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

UtcTime utc_time(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days to a civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return UtcTime{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d, static_cast<unsigned>(rest / 3600),
                 static_cast<unsigned>(rest % 3600 / 60), static_cast<unsigned>(rest % 60)};
}

Text& add_date(Text& t, const UtcTime& u) {
  return t.dec(static_cast<std::uint64_t>(u.year), 4).add("-").dec(u.month, 2).add("-").dec(u.day, 2);
}

// Copies the memory map, so that the addresses of the call stack can be placed in their libraries.
void copy_memory_map(int to) {
  const int from = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (from < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write_all(to, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(from);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // One report per process: a second thread that faults meanwhile waits for the first to end it.
  if (reporting.exchange(true)) {
    for (;;) ::pause();
  }
  const int count = ::backtrace(frames.data(), kMaxFrames);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const UtcTime u = utc_time(now.tv_sec);
  const auto pid = ::getpid();
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  char thread_name[17] = {};
  (void)::prctl(PR_GET_NAME, thread_name, 0, 0, 0);

  Text report_name;
  report_name.add("velloran-CRASH-").dec(static_cast<std::uint64_t>(pid)).add("-");
  report_name.dec(static_cast<std::uint64_t>(std::max<std::int64_t>(now.tv_sec, 0))).add(".dmp");

  Text what;
  what.add("PANIC: fatal signal ").add(signal_name(sig));
  // A signal sent with kill, sigqueue or tgkill carries its sender in place of a faulting
  // address; one the process raised itself (abort does) names neither.
  const bool sent = info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL);
  if (sent) {
    if (info->si_pid != pid) what.add(" sent by process ").dec(static_cast<std::uint64_t>(info->si_pid));
  } else if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE) {
    what.add(" at address ").hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
  }
  what.add(" in thread ").dec(static_cast<std::uint64_t>(tid)).add(" \"").add(thread_name).add("\"");

  // The day's log: one line in the log's own layout, then the call stack.
  if (logs_dir[0] != '\0') {
    Text path;
    path.add(logs_dir).add("/velloran.");
    add_date(path, u).add(".log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Text line;
      add_date(line, u).add("T").dec(u.hour, 2).add(":").dec(u.minute, 2).add(":").dec(u.second, 2).add(".");
      line.dec(static_cast<std::uint64_t>(now.tv_nsec / 1000), 6).add("Z error velloran_lib: ");
      line.add(what.view()).add("; crash report ").add(report_name.view()).add("; call stack:\n");
      write_all(fd, line.view());
      ::backtrace_symbols_fd(frames.data(), count, fd);
      ::close(fd);
    }
  }

  // The crash report: what happened, the call stack and the memory map.
  if (dumps_dir[0] != '\0') {
    (void)::mkdir(dumps_dir, 0700);
    Text path;
    path.add(dumps_dir).add("/").add(report_name.view());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Text head;
      head.add("Velloran crash report\nprocess ").dec(static_cast<std::uint64_t>(pid)).add(", ");
      add_date(head, u).add("T").dec(u.hour, 2).add(":").dec(u.minute, 2).add(":").dec(u.second, 2).add("Z\n");
      head.add(what.view().substr(std::string_view("PANIC: ").size())).add("\nsignal code ");
      head.add(info && info->si_code < 0 ? "-" : "").dec(info ? static_cast<std::uint64_t>(std::abs(info->si_code)) : 0);
      head.add("\n\ncall stack:\n");
      write_all(fd, head.view());
      ::backtrace_symbols_fd(frames.data(), count, fd);
      write_all(fd, "\nmemory map:\n");
      copy_memory_map(fd);
      ::close(fd);
    }
  }

  // The signal's own course: with the default action restored, the signal sent again is taken
  // as soon as this handler returns (a fault returns to the faulting instruction and raises it
  // anew either way).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::syscall(SYS_tgkill, pid, tid, sig);
  errno = saved_errno;
}

bool keep_path(char (&to)[PATH_MAX], const std::filesystem::path& from) {
  const std::string text = from.string();
  if (text.size() + 64 >= sizeof to) {
    to[0] = '\0';
    return false;
  }
  std::memcpy(to, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::string crash_report_name(pid_t pid, std::int64_t wall_seconds) {
  return "velloran-CRASH-" + std::to_string(pid) + "-" + std::to_string(std::max<std::int64_t>(wall_seconds, 0)) +
         ".dmp";
}

bool install_crash_handler(const std::filesystem::path& logs_folder, const std::filesystem::path& dumps_folder) {
  const bool logs_kept = keep_path(logs_dir, logs_folder);
  const bool dumps_kept = keep_path(dumps_dir, dumps_folder);
  static const bool installed = [] {
    // The unwinder is loaded now: loading it inside the handler would allocate.
    void* warm[2];
    (void)::backtrace(warm, 2);
    stack_t stack{};
    stack.ss_sp = alt_stack;
    stack.ss_size = sizeof alt_stack;
    (void)::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // While one report is written no other fatal signal interrupts it; one raised by the handler
    // itself ends the process at once.
    sigemptyset(&action.sa_mask);
    for (const int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
    for (const int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
    return true;
  }();
  (void)installed;
  return logs_kept && dumps_kept;
}

}  // namespace velloran::watchdog
