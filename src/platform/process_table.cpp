/*
 * Reads facts about processes straight from the entries under /proc. A process can end between any
 * two steps, so a file that cannot be opened reads as empty text and comes out as "nothing" or
 * "not found" rather than as an error. read_process_stat feeds the file's text to
 * parse_process_stat, which also works on a line alone.
 */
#include "platform/process_table.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace velloran::platform {
namespace {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Consumes the blanks and the number from text, so that successive calls read successive fields.
bool read_number(std::string_view& text, long& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view line) {
  // The name ends at the last ")": the fields after it hold none.
  const auto open = line.find(" (");
  // For "7 (a) b) S 1 7" this finds the ')' before " S", so the fields still start in the right
  // place: state S, parent 1, group 7.
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto rest = line.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ') return std::nullopt;
  ProcessStat stat;
  stat.state = rest[1];
  rest.remove_prefix(2);
  long parent = 0, group = 0;
  if (!read_number(rest, parent) || !read_number(rest, group)) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

std::optional<ProcessStat> read_process_stat(const std::filesystem::path& stat_file) {
  const auto text = slurp(stat_file);
  if (text.empty()) return std::nullopt;
  return parse_process_stat(text);
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  return read_process_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
}

std::vector<pid_t> processes_of_this_user() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    long pid = 0;
    const auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are digits to the end are processes: "self" fails to parse, and a name like
    // "7x" stops early.
    if (error != std::errc{} || stop != name.data() + name.size() || pid <= 0 || pid == self) continue;
    struct stat st {};
    // A process that ended since it was listed fails stat and is skipped.
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != user) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool environment_holds(pid_t pid, std::string_view entry) {
  const auto environment = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "environ");
  for (std::size_t at = 0; at < environment.size();) {
    auto stop = environment.find('\0', at);
    if (stop == std::string::npos) stop = environment.size();
    // The whole entry is compared, so "A=1" does not match "A=10".
    if (std::string_view(environment).substr(at, stop - at) == entry) return true;
    at = stop + 1;
  }
  return false;
}

}  // namespace velloran::platform
