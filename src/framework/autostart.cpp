#include "framework/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  const auto text = autostart_entry_text(program_path);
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

bool start_on_login_enabled(const std::filesystem::path& entry_path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_path, ec);
}

}  // namespace velloran::framework
