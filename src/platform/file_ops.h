// The file operations the store needs, on Linux system calls. Each is a virtual member so a
// test can make one step fail and see what the caller leaves on disk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace velloran::platform {

// The most read_file takes in by default: far above any list or settings file we write, far
// below what would exhaust memory.
inline constexpr std::uint64_t kMaxWholeFileRead = std::uint64_t{512} << 20;

// Why a file that is there was not read: it is not a plain file (a named pipe, a device, a
// socket), whose open or read could block for ever or never end.
enum class ReadRefusal { NotRegularFile = 1 };
[[nodiscard]] const std::error_category& read_refusal_category();
[[nodiscard]] std::error_code make_error_code(ReadRefusal refusal);

// A whole file read into memory.
struct ReadOutcome {
  enum class State { Ok, Absent, Failed };
  State state = State::Absent;
  std::string content;
  std::error_code error;  // set when Failed
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates `dir` and its missing parents, each with mode 0700; an existing folder is fine.
  [[nodiscard]] virtual std::error_code create_directories(const std::filesystem::path& dir);
  // Creates or truncates `path` for writing with mode 0600; returns the descriptor or -1.
  [[nodiscard]] virtual int open_for_write(const std::filesystem::path& path, std::error_code& ec);
  // Opens `path` for appending, creating it with mode 0600; a symbolic link of that name is
  // refused, never followed. Returns the descriptor or -1.
  [[nodiscard]] virtual int open_for_append(const std::filesystem::path& path, std::error_code& ec);
  // The file's length now.
  [[nodiscard]] virtual std::error_code size(int fd, std::uint64_t& size);
  // Cuts the file back to `size` bytes.
  [[nodiscard]] virtual std::error_code truncate(int fd, std::uint64_t size);
  // One write(2): bytes accepted, or -1 with errno set.
  [[nodiscard]] virtual ssize_t write(int fd, const char* data, std::size_t size);
  // Forces the file's data to the storage device.
  [[nodiscard]] virtual std::error_code sync(int fd);
  // Hands the file's bytes in [offset, offset + size) to the device; with `wait`, returns once
  // they are written there. Neither empties the device's cache (only sync makes bytes durable).
  // A write error found while waiting is returned here, and sync does not report it again.
  // Where the system cannot, it does nothing.
  [[nodiscard]] virtual std::error_code write_back(int fd, std::uint64_t offset, std::uint64_t size, bool wait);
  [[nodiscard]] virtual std::error_code close(int fd);
  [[nodiscard]] virtual bool exists(const std::filesystem::path& path);
  // Copies `from` over `to` (created 0600 when new).
  [[nodiscard]] virtual std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to);
  // Gives the file `from` the second name `to` (a hard link, which must not exist yet) and makes
  // it owner-only; no byte is written. Fails where the file system has no such links, or across
  // file systems.
  [[nodiscard]] virtual std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames `from` onto `to`, replacing it.
  [[nodiscard]] virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Swaps the entries `a` and `b` of one file system in one step, both staying; fails where the
  // file system cannot.
  [[nodiscard]] virtual std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  // Removes a file; a missing one is no error.
  [[nodiscard]] virtual std::error_code remove(const std::filesystem::path& path);
  // Removes a file, first cutting it back a few MiB at a time: a file system frees a long file's
  // blocks in one step otherwise, which every sync on it waits for meanwhile. A missing file is
  // no error; a link is removed, not followed; a file that has another name is only unlinked.
  [[nodiscard]] virtual std::error_code remove_gradually(const std::filesystem::path& path);
  // Makes a folder's entries (a rename into it) durable.
  [[nodiscard]] virtual std::error_code sync_dir(const std::filesystem::path& dir);
  virtual void sleep(std::chrono::milliseconds duration);
  // Reads the whole file; a missing file (or a missing folder on its path) is Absent. Only a
  // regular file is read (a link is followed): anything else, or a file larger than
  // `max_size`, is Failed without a byte read, and so is one that grows past it meanwhile.
  [[nodiscard]] virtual ReadOutcome read_file(const std::filesystem::path& path,
                                              std::uint64_t max_size = kMaxWholeFileRead);
};

// The shared instance working on the real file system.
[[nodiscard]] FileOps& system_file_ops();

}  // namespace velloran::platform
