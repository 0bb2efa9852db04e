#include "framework/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace velloran::framework {
namespace {

// An Exec argument: quoted when it holds anything the launcher would split or expand, with the
// launcher's escapes, then the string escapes of the entry file itself (a backslash is doubled
// once more there); "%" is the launcher's field-code character and is doubled.
std::string exec_argument(std::string_view arg) {
  bool needs_quotes = arg.empty();
  std::string quoted;
  for (char c : arg) {
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c)) needs_quotes = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  std::string text = needs_quotes ? "\"" + quoted + "\"" : quoted;
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

// A plain string value of the entry file: only its own escapes, no quoting (TryExec is a path,
// not a command line).
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

std::filesystem::path home_folder() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  return "/";
}

// The entry file's own escapes undone (\s, \n, \t, \r, \\).
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += value[i];
    }
  }
  return out;
}

// The program an Exec command line starts: its first argument, unquoted as the launcher does.
std::optional<std::string> exec_program(std::string_view exec) {
  std::string arg;
  std::size_t i = 0;
  if (!exec.empty() && exec[0] == '"') {
    for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      arg += exec[i];
    }
    if (i == exec.size()) return std::nullopt;  // no closing quote
  } else {
    for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) {
      if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
      arg += exec[i];
    }
    return arg;
  }
  // Inside quotes "%%" is still the launcher's escaped "%".
  std::string out;
  for (std::size_t j = 0; j < arg.size(); ++j) {
    if (arg[j] == '%' && j + 1 < arg.size() && arg[j + 1] == '%') ++j;
    out += arg[j];
  }
  return out;
}

// Replaces the file at `entry_path` with `text` through a private temporary beside it.
bool write_entry(const std::filesystem::path& entry_path, const std::string& text, std::string& error) {
  const auto temp = entry_path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), entry_path.c_str()) != 0) {
    error = std::strerror(written ? errno : saved);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string autostart_entry_text(std::string_view program_path) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Velloran\n";
  // Once the program is gone (uninstalled, moved), the session skips the entry instead of failing
  // to start it at every login.
  text += "TryExec=" + string_value(program_path) + "\n";
  text += "Exec=" + exec_argument(program_path) + " --background\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::filesystem::path autostart_entry_path() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    config = home_folder() / ".config";
  }
  return config / "autostart" / "velloran.desktop";
}

bool set_start_on_login(bool enabled, std::string_view program_path, std::string& error,
                        const std::filesystem::path& entry_path) {
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(entry_path, ec);
    if (ec) error = ec.message();
    return !ec;
  }
  std::filesystem::create_directories(entry_path.parent_path(), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return write_entry(entry_path, autostart_entry_text(program_path), error);
}

bool add_missing_try_exec(std::string_view program_path, std::string& error, const std::filesystem::path& entry_path) {
  error.clear();
  std::ifstream in(entry_path, std::ios::binary);
  if (!in) return false;
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();

  // The keys of the [Desktop Entry] group; lines of other groups are left alone.
  std::size_t exec_line = std::string::npos;
  std::string exec;
  bool in_entry = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
    } else if (in_entry) {
      const auto key_end = line.find('=');
      auto key = line.substr(0, key_end);
      while (key.ends_with(' ')) key.remove_suffix(1);
      if (key_end != std::string_view::npos) {
        auto value = line.substr(key_end + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (key == "TryExec") return false;
        if (key == "Exec" && exec_line == std::string::npos) {
          exec_line = at;
          exec = unescape_value(value);
        }
      }
    }
    at = end + 1;
  }
  if (exec_line == std::string::npos || exec_program(exec) != std::string(program_path)) return false;
  std::string repaired = text;
  repaired.insert(exec_line, "TryExec=" + string_value(program_path) + "\n");
  return write_entry(entry_path, repaired, error);
}

bool start_on_login_enabled(const std::filesystem::path& entry_path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_path, ec);
}

}  // namespace velloran::framework
