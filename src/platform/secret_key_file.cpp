// The password key kept in a file of the data folder when no Secret Service answers: readable by
// the user alone, made once and never rewritten (rewriting would orphan every protected value).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/secret_key_sources.h"

namespace velloran::platform::detail {
namespace {

// Closes its descriptor on every way out. release hands it over so that create_key can close it
// itself and see the result, without a second close here.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string describe(const std::filesystem::path& path, std::string_view what, int code) {
  return std::string(what) + " " + path.string() + ": " + std::generic_category().message(code);
}

std::optional<SecretKey> read_key(const std::filesystem::path& path, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    error = describe(path, "cannot open the key file", errno);
    return std::nullopt;
  }
  SecretKey key;
  unsigned char extra;
  std::size_t have = 0;
  while (have < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + have, key.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = describe(path, "cannot read the key file", errno);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A further one-byte read must meet the end of the file: a file longer than the key is as
  // damaged as a shorter one, and neither may pass for a key.
  ssize_t more;
  do {
    more = ::read(fd.get(), &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (have != key.size() || more != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    error = "the key file " + path.string() + " is damaged";
    return std::nullopt;
  }
  return key;
}

// Only the last folder gets mode 0700 here; missing parents are made with the default mode. Their
// error is not looked at because mkdir then fails and reports it. EEXIST counts as success, since
// another process may have made the folder meanwhile. An empty path means the current folder.
bool ensure_folder(const std::filesystem::path& folder, std::string& error) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return true;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = describe(folder, "cannot create the folder", errno);
    return false;
  }
  return true;
}

// Writes the key under a private name, then links it into place: the key file either does not
// exist or holds a whole key, and a key made at the same moment elsewhere is never replaced.
std::optional<SecretKey> create_key(const std::filesystem::path& path, std::string& error) {
  if (!ensure_folder(path.parent_path(), error)) return std::nullopt;
  auto key = random_secret_key();
  if (!key) {
    error = "no random bytes for a new password key";
    return std::nullopt;
  }
  std::filesystem::path staging = path;
  // The process id keeps two running processes from sharing a staging file. One left behind by an
  // earlier process with the same id is removed first, as O_EXCL would refuse it.
  staging += ".new-" + std::to_string(::getpid());
  ::unlink(staging.c_str());
  Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    error = describe(staging, "cannot create the key file", errno);
    return std::nullopt;
  }
  std::size_t done = 0;
  while (done < key->size()) {
    ssize_t n = ::write(fd.get(), key->data() + done, key->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = describe(staging, "cannot write the key file", n < 0 ? errno : EIO);
      ::unlink(staging.c_str());
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the device before the final name exists, or a crash could leave a key
  // file without its key.
  if (::fdatasync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    error = describe(staging, "cannot write the key file", errno);
    ::unlink(staging.c_str());
    return std::nullopt;
  }
  int linked = ::link(staging.c_str(), path.c_str());
  // Kept because the unlink may overwrite errno.
  int link_errno = errno;
  ::unlink(staging.c_str());
  if (linked != 0) {
    OPENSSL_cleanse(key->data(), key->size());
    // Another process linked its key first; ours is dropped and theirs used, so both protect
    // values with the same key.
    if (link_errno == EEXIST) return read_key(path, error);
    error = describe(path, "cannot create the key file", link_errno);
    return std::nullopt;
  }
  // Syncing the folder makes the new name itself last through a crash.
  if (int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

}  // namespace

std::optional<SecretKey> random_secret_key() {
  SecretKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  return key;
}

std::optional<SecretKey> file_key(const std::filesystem::path& path, bool create, std::string& error) {
  struct stat info;
  // lstat sees a dangling symbolic link as present, so it is not taken for an absent file;
  // read_key then refuses it.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT && create) return create_key(path, error);
    error = describe(path, "cannot open the key file", errno);
    return std::nullopt;
  }
  return read_key(path, error);
}

}  // namespace velloran::platform::detail
