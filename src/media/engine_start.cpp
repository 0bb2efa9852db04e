#include "media/engine_start.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velloran::media {
namespace {

// What the system reads of a file to decide how to start it (the kernel's own limit for a "#!"
// line).
constexpr std::size_t kHeadBytes = 256;
// Interpreters that are scripts themselves are followed this deep, as the kernel does.
constexpr int kScriptDepth = 4;

std::string head_of(const std::filesystem::path& file, int& error) {
  std::string head(kHeadBytes, '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return {};
  }
  std::size_t got = 0;
  while (got < head.size()) {
    const auto r = ::read(fd, head.data() + got, head.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  head.resize(got);
  error = 0;
  return head;
}

// The start of this program's own ELF header: an engine built as machine code must match it.
const std::string& own_elf_head() {
  static const std::string head = [] {
    int error = 0;
    return head_of("/proc/self/exe", error);
  }();
  return head;
}

bool runnable_elf(std::string_view head) {
  const auto& own = own_elf_head();
  if (head.size() < 20 || own.size() < 20) return false;
  // Word size, byte order and version of the header, then the machine.
  if (head.substr(EI_CLASS, 3) != own.substr(EI_CLASS, 3) || head.substr(18, 2) != own.substr(18, 2)) return false;
  std::uint16_t type = 0;
  std::memcpy(&type, head.data() + 16, sizeof type);  // the byte order is ours (checked above)
  return type == ET_EXEC || type == ET_DYN;
}

std::optional<std::string> problem_of(const std::filesystem::path& file, int depth);

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A "#!" line: its interpreter must start in turn; one that is "env" starts the program its
// argument names, found on PATH.
std::optional<std::string> script_problem(std::string_view head, int depth) {
  auto line = head.substr(2, head.find('\n') == std::string_view::npos ? std::string_view::npos : head.find('\n') - 2);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = words_of(line);
  if (words.empty()) return std::string(std::strerror(ENOEXEC));
  const std::filesystem::path interpreter(words[0]);
  if (depth >= kScriptDepth) return std::string(std::strerror(ELOOP));
  if (const auto problem = problem_of(interpreter, depth + 1))
    return *problem + " (its interpreter " + interpreter.string() + ")";
  if (interpreter.filename() != "env") return std::nullopt;
  // env's options and variable settings come before the program ("-S" splits the rest).
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto w = words[i];
    if (w.starts_with('-') || w.find('=') != std::string_view::npos) continue;
    if (w.find('/') != std::string_view::npos) {
      if (const auto problem = problem_of(w, depth + 1))
        return *problem + " (its interpreter " + std::string(w) + ")";
      return std::nullopt;
    }
    if (!platform::find_program(w))
      return std::string(std::strerror(ENOENT)) + " (its interpreter " + std::string(w) + ", looked up on PATH)";
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> problem_of(const std::filesystem::path& file, int depth) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string(std::strerror(EACCES));
  if (::access(file.c_str(), X_OK) != 0) return std::string(std::strerror(errno));
  int error = 0;
  const auto head = head_of(file, error);
  if (error != 0) return std::string(std::strerror(error));
  if (head.starts_with("#!")) return script_problem(head, depth);
  if (head.starts_with("\x7f" "ELF")) {
    if (runnable_elf(head)) return std::nullopt;
    return std::string(std::strerror(ENOEXEC));
  }
  // The system starts nothing else; a shell would run it as a script of its own.
  return std::string(std::strerror(ENOEXEC)) + " (neither a program nor a script that names its interpreter)";
}

}  // namespace

std::optional<std::string> engine_start_problem(const std::filesystem::path& engine) {
  return problem_of(engine, 0);
}

std::optional<std::string> guard_exec_failure(const platform::ChildResult& result, std::string_view stderr_text,
                                              const std::filesystem::path& engine) {
  if (!result.exit_code || (*result.exit_code != 126 && *result.exit_code != 127)) return std::nullopt;
  // The shell fails before anything else could write: its line is the first.
  const auto line = stderr_text.substr(0, stderr_text.find('\n'));
  const std::string marker = ": exec: " + engine.string() + ": ";
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto reason = line.substr(at + marker.size());
  if (reason.starts_with("cannot execute: ")) reason.remove_prefix(16);
  if (reason == "not found") return std::string(std::strerror(ENOENT));
  return std::string(reason);
}

}  // namespace velloran::media
