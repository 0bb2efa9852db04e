#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

namespace velloran::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::error_code FileOps::create_directories(const std::filesystem::path& dir) {
  // Walk down from the root so every folder we create gets 0700, not the umask's default.
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return last_error();
    struct stat st{};
    if (::stat(current.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

int FileOps::open_for_write(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = last_error();
    return -1;
  }
  // A file left by an older run may carry wider permissions; ours are owner-only.
  if (::fchmod(fd, 0600) != 0) {
    ec = last_error();
    ::close(fd);
    return -1;
  }
  ec.clear();
  return fd;
}

int FileOps::open_for_append(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = last_error();
    return -1;
  }
  ec.clear();
  return fd;
}

std::error_code FileOps::size(int fd, std::uint64_t& size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_error();
  size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::error_code FileOps::truncate(int fd, std::uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? std::error_code{} : last_error();
}

ssize_t FileOps::write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

std::error_code FileOps::sync(int fd) { return ::fdatasync(fd) == 0 ? std::error_code{} : last_error(); }

std::error_code FileOps::write_back(int fd, std::uint64_t offset, std::uint64_t size, bool wait) {
  const unsigned flags = wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
                              : SYNC_FILE_RANGE_WRITE;
  for (;;) {
    if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), flags) == 0) return {};
    if (errno == EINTR) continue;
    // A system or a file that cannot do it: the caller's sync writes the bytes.
    if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP) return {};
    return last_error();
  }
}

std::error_code FileOps::close(int fd) { return ::close(fd) == 0 ? std::error_code{} : last_error(); }

bool FileOps::exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::error_code FileOps::copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  FdGuard in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  std::error_code ec;
  FdGuard out(open_for_write(to, ec));
  if (out.get() < 0) return ec;
  // In-kernel copy first; file systems that cannot do it get the plain read/write loop.
  bool kernel_copy = true;
  std::size_t copied = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL;
    if (!unsupported || copied > 0) return last_error();
    kernel_copy = false;
    break;
  }
  std::vector<char> buf(kernel_copy ? 0 : 1 << 20);
  while (!kernel_copy) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buf.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (w == 0) return std::make_error_code(std::errc::io_error);
      written += static_cast<std::size_t>(w);
    }
  }
  const int fd = out.release();
  return ::close(fd) == 0 ? std::error_code{} : last_error();
}

std::error_code FileOps::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  // Both names share the mode; the file is ours, and an older run's wider mode is narrowed.
  (void)::chmod(to.c_str(), 0600);
  return {};
}

std::error_code FileOps::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return last_error();
}

std::error_code FileOps::remove_gradually(const std::filesystem::path& path) {
  constexpr off_t kStep = off_t{2} << 20;
  // O_NONBLOCK: a named pipe of that name is not waited on; only a regular file is cut.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st{};
    // A file that has another name (the backup of a save cut before its rename is the list
    // itself) keeps its bytes: only its name goes.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      for (off_t size = st.st_size; size > kStep;) {
        size -= kStep;
        if (::ftruncate(fd, size) != 0) break;
      }
    }
    ::close(fd);
  }
  return remove(path);
}

std::error_code FileOps::exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? std::error_code{}
                                                                                      : last_error();
}

std::error_code FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code FileOps::sync_dir(const std::filesystem::path& dir) {
  FdGuard fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) {
    // Some file systems cannot sync a folder; their renames are as durable as they get.
    if (errno == EINVAL || errno == EROFS) return {};
    return last_error();
  }
  return {};
}

void FileOps::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

ReadOutcome FileOps::read_file(const std::filesystem::path& path, std::uint64_t max_size) {
  ReadOutcome out;
  auto failed = [&out](std::error_code ec) {
    out.state = ReadOutcome::State::Failed;
    out.error = ec;
    out.content.clear();
    return out;
  };
  // O_NONBLOCK: opening a named pipe for reading waits for a writer otherwise. It changes
  // nothing for a regular file, the only kind read below.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out.state = ReadOutcome::State::Absent;
      return out;
    }
    return failed(last_error());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(last_error());
  if (S_ISDIR(st.st_mode)) return failed(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return failed(make_error_code(ReadRefusal::NotRegularFile));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size)
    return failed(std::make_error_code(std::errc::file_too_large));
  out.content.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(last_error());
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.content.size() + static_cast<std::size_t>(n) > max_size)
      return failed(std::make_error_code(std::errc::file_too_large));
    out.content.append(buf.data(), static_cast<std::size_t>(n));
  }
  out.state = ReadOutcome::State::Ok;
  return out;
}

const std::error_category& read_refusal_category() {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "read refusal"; }
    std::string message(int value) const override {
      switch (static_cast<ReadRefusal>(value)) {
        case ReadRefusal::NotRegularFile:
          return "not a regular file";
      }
      return "refused";
    }
  };
  static const Category category;
  return category;
}

std::error_code make_error_code(ReadRefusal refusal) { return {static_cast<int>(refusal), read_refusal_category()}; }

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

}  // namespace velloran::platform
