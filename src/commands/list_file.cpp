/*
 * Turns download records into the lines of a link list, and moves such text to and from disk with
 * POSIX calls. Reading and writing both report failure through a result that carries a sentence,
 * and ok turns true only after the last step, so callers check it before using the count or the
 * text.
 */
#include "commands/list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "text/decode.h"

namespace velloran::commands {
namespace {

std::string errno_text(int error) {
  std::string text = std::strerror(error);
  return text;
}

// Closes its descriptor on every way out of the functions below. Copying is deleted because two
// owners would close the same number twice, the second time perhaps hitting a file opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd; }

 private:
  int fd;
};

}  // namespace

std::vector<std::string> export_links(const DownloadList& list,
                                      const std::optional<std::vector<std::string>>& ids) {
  std::vector<std::string> links;
  for (const auto& d : list) {
    // An absent ids keeps every record, while a present but empty one keeps none.
    if (ids && std::find(ids->begin(), ids->end(), d.id) == ids->end()) continue;
    if (d.kind == DownloadKind::Torrent && !d.url.starts_with("magnet:")) continue;
    if (d.kind == DownloadKind::Media && d.pageUrl) links.push_back(*d.pageUrl);
    else links.push_back(d.url);
  }
  return links;
}

WriteResult write_link_list(const std::string& path, const std::vector<std::string>& links) {
  WriteResult result;
  std::string bytes;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) bytes += "\r\n";
    bytes += links[i];
  }
  bytes += "\r\n";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    result.error = errno_text(errno);
    return result;
  }
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done; a call interrupted by
  // a signal is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno_text(errno);
      return result;
    }
    done += static_cast<std::size_t>(n);
  }
  result.ok = true;
  result.count = links.size();
  return result;
}

ReadResult read_link_list(const std::string& path) {
  ReadResult result;
  // Non-blocking, so that a FIFO or a device named by the user cannot hold the command thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    result.error = errno_text(errno);
    return result;
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the checks below concern the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    result.error = errno_text(errno);
    return result;
  }
  if (S_ISDIR(st.st_mode)) {
    result.error = errno_text(EISDIR);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = "That is not a regular file";
    return result;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxListFileBytes) {
    result.error = "That file is too large to be a link list";
    return result;
  }
  // The file may grow while it is read: never take more than the cap and one byte.
  std::string bytes;
  // The extra byte tells a full file from one that is too long: 8388608 bytes are accepted, and
  // reading 8388609 means refusal.
  bytes.resize(kMaxListFileBytes + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno_text(errno);
      return result;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxListFileBytes) {
    result.error = "That file is too large to be a link list";
    return result;
  }
  bytes.resize(have);
  result.text = text::decode_to_utf8(bytes, "utf-8").value_or(std::string());
  result.ok = true;
  return result;
}

}  // namespace velloran::commands
