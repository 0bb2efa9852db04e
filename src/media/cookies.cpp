/*
 * Passes cookies to the engine as a tab-separated text file that this user alone can read.
 * write_engine_cookies filters the jar, builds the whole text in memory and writes it under a
 * random name in a private folder, returning the path, or none when a step fails. A file written
 * successfully stays on disk until something deletes it; remove_stale_cookie_files finds such
 * files by the same "jar-" and ".txt" pattern, so the two must change together.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <openssl/rand.h>

#include "media/media.h"

namespace velloran::media {
namespace {

constexpr std::string_view kFolder = "cookies";

// Tabs and newlines separate fields and cookies in the file, so a value holding one could forge
// another entry. The unsigned type matters: as signed chars, UTF-8 bytes would be negative and
// refused.
bool no_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 32) return false;
  return true;
}

bool domain_ok(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  return true;
}

std::string expiry_text(double expires) {
  // Negated so that NaN lands here too, with zero and negatives; 1700000000.9 becomes
  // "1700000000".
  if (!(expires > 0)) return "0";
  if (expires > 9223372036854775807.0) return "9223372036854775807";
  return std::to_string(static_cast<std::int64_t>(expires));
}

std::string random_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

// The private folder for cookies files: made 0700, and refused when it is a link or someone
// else's.
bool private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // An existing folder may be wider: 0755 & 0077 leaves 055, so it is narrowed to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::vector<JarCookie> valid_jar_cookies(const std::vector<JarCookie>& jar) {
  std::vector<JarCookie> out;
  for (const auto& c : jar) {
    // The limit counts accepted cookies, not those looked at.
    if (out.size() == 400) break;
    if (c.name.empty() || c.name.size() > 256 || !no_control(c.name)) continue;
    if (c.value.size() > 8192 || !no_control(c.value)) continue;
    if (!domain_ok(c.domain)) continue;
    if (c.path.size() > 1024 || !no_control(c.path) || c.path.find(' ') != std::string::npos) continue;
    out.push_back(c);
  }
  return out;
}

std::optional<std::filesystem::path> write_engine_cookies(const std::filesystem::path& temp_dir,
                                                          const std::vector<JarCookie>& jar) {
  if (jar.empty()) return std::nullopt;
  std::error_code ec;
  // The error is not read here: without temp_dir, the mkdir in private_folder fails.
  std::filesystem::create_directories(temp_dir, ec);
  const auto folder = temp_dir / kFolder;
  if (!private_folder(folder)) return std::nullopt;
  const auto id = random_id();
  if (id.empty()) return std::nullopt;
  const auto path = folder / ("jar-" + id + ".txt");

  std::string content = "# Netscape HTTP Cookie File\n";
  for (const auto& c : valid_jar_cookies(jar)) {
    // A secure cookie id=7 for ".a.org" with no path or expiry gives, tab-separated: .a.org TRUE /
    // TRUE 0 id 7.
    content += (c.httpOnly ? "#HttpOnly_" : "") + c.domain + "\t";
    content += c.domain.starts_with('.') ? "TRUE\t" : "FALSE\t";
    content += (c.path.empty() ? std::string("/") : c.path) + "\t";
    content += c.secure ? "TRUE\t" : "FALSE\t";
    content += expiry_text(c.expires) + "\t" + c.name + "\t" + c.value + "\n";
  }

  // A fresh file only (never one planted under the name), readable by this user alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  bool ok = true;
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

void remove_stale_cookie_files(const std::filesystem::path& temp_dir) {
  std::error_code ec;
  const auto folder = temp_dir / kFolder;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // A failed removal does not end the loop, as increment resets ec before it is tested.
    if (name.starts_with("jar-") && name.ends_with(".txt")) std::filesystem::remove(it->path(), ec);
  }
}

}  // namespace velloran::media
