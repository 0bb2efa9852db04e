/*
 * Finds the home and download folders from the environment, the account database and the user's
 * user-dirs.dirs, and turns paths into valid UTF-8. Each folder lookup is a chain of fallbacks in
 * which an unusable source counts as a missing one, so both folder functions return a path
 * whatever the settings hold. downloads_folder resolves home first, because home supplies the
 * default config folder, the meaning of $HOME inside the file and the last fallback.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace velloran::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes, with backslash
// escapes. Anything else (a relative path, no quotes) is not a usable folder.
std::optional<std::filesystem::path> parse_user_dir_value(std::string_view value, const std::filesystem::path& home) {
  if (value.empty() || value.front() != '"') return std::nullopt;
  value.remove_prefix(1);
  std::string text;
  bool closed = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // An escaped character is taken literally, so \" does not end the value. A backslash at the
    // very end has nothing to escape and is kept as text, but the value is then unclosed and
    // refused below.
    if (c == '\\' && i + 1 < value.size()) {
      text += value[++i];
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      text += c;
    }
  }
  if (!closed) return std::nullopt;
  if (text.starts_with("$HOME")) {
    std::string_view rest = std::string_view(text).substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // The leading slashes had to go first, as joining an absolute path would discard home. With
    // home /home/u, "$HOME//Files" gives /home/u/Files, "$HOME/" gives /home/u, and "$HOMEX/Files"
    // was refused above.
    return rest.empty() ? home : home / rest;
  }
  if (text.starts_with('/')) return std::filesystem::path(text);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& home) {
  auto config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // A longer name that merely begins with the key, such as XDG_DOWNLOAD_DIRS, stops here.
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Like the shell that sources this file, the last assignment counts.
    if (auto dir = parse_user_dir_value(rest, home)) found = dir;
  }
  return found;
}

}  // namespace

std::filesystem::path home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving result null. pw_dir points into
  // buffer, so it must become a path before buffer goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] == '/') {
    return result->pw_dir;
  }
  return "/";
}

std::filesystem::path downloads_folder() {
  auto home = home_folder();
  return xdg_download_dir(home).value_or(home / "Downloads");
}

// Decodes like the WHATWG UTF-8 decoder: each maximal ill-formed subsequence becomes one U+FFFD.
std::string path_to_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    auto byte = static_cast<unsigned char>(raw[i]);
    std::size_t needed = 0;
    // Range allowed for the next continuation byte. Only the second byte of a sequence is ever
    // narrowed: E0 and F0 would otherwise admit overlong forms, ED surrogates, and F4 code points
    // above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      needed = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed = 2;
      if (byte == 0xE0) lower = 0xA0;
      if (byte == 0xED) upper = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed = 3;
      if (byte == 0xF0) lower = 0x90;
      if (byte == 0xF4) upper = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t seen = 1;
    while (seen <= needed && i + seen < raw.size()) {
      auto next = static_cast<unsigned char>(raw[i + seen]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed + 1) {
      out.append(raw, i, seen);
    } else {
      // For E2 82 41, two of the three bytes fit, so one U+FFFD stands for E2 82 and the loop
      // resumes at 41, which comes out as "A".
      out += replacement;
    }
    i += seen;
  }
  return out;
}

}  // namespace velloran::platform
