// File operations that fail at a chosen step, record sleeps and reads, and otherwise work on
// the real file system.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace velloran::test {

class FaultyOps : public platform::FileOps {
 public:
  // CopyCut: the copy writes half of the file and then finds the disk full, as a real copy does.
  // Rename and rename_failures concern the move of the temporary file onto the target only.
  // WriteBack: a write_back that waits finds a write error.
  enum class Step { None, CreateDirectories, Open, Write, WriteAcceptsNothing, WriteBack, Sync, Close, Copy, CopyCut, Rename,
                    SyncDir };
  struct WriteBack {
    std::uint64_t offset;
    std::uint64_t size;
    bool wait;
  };

  Step fail = Step::None;
  int rename_failures = 0;     // with Step::None: renames that fail before one succeeds
  int interrupted_writes = 0;  // writes that report EINTR before the real ones
  std::vector<int> sleeps_ms;
  std::vector<std::filesystem::path> reads;
  std::vector<std::filesystem::path> synced_dirs;  // every folder sync_dir was asked to sync
  std::vector<WriteBack> write_backs;               // every write_back, in order
  bool truncate_fails = false;                      // truncate returns EIO
  bool link_fails = false;                          // link returns EXDEV, as across file systems
  bool exchange_fails = false;                      // exchange returns EINVAL, as where it cannot be made
  std::filesystem::path unreadable;                 // read_file of this path fails with EIO
  // Runs before open_for_append opens its file (another thread's step, made at that moment).
  std::function<void(const std::filesystem::path&)> before_append_open;

  std::error_code create_directories(const std::filesystem::path& dir) override {
    if (fail == Step::CreateDirectories) return std::make_error_code(std::errc::permission_denied);
    return FileOps::create_directories(dir);
  }
  int open_for_write(const std::filesystem::path& path, std::error_code& ec) override {
    if (fail == Step::Open) {
      ec = std::make_error_code(std::errc::permission_denied);
      return -1;
    }
    return FileOps::open_for_write(path, ec);
  }
  int open_for_append(const std::filesystem::path& path, std::error_code& ec) override {
    if (before_append_open) before_append_open(path);
    return FileOps::open_for_append(path, ec);
  }
  std::error_code truncate(int fd, std::uint64_t size) override {
    if (truncate_fails) return std::make_error_code(std::errc::io_error);
    return FileOps::truncate(fd, size);
  }
  ssize_t write(int fd, const char* data, std::size_t size) override {
    if (interrupted_writes > 0) {
      --interrupted_writes;
      errno = EINTR;
      return -1;
    }
    // Short writes, so the caller has to continue with the rest.
    const std::size_t chunk = size > 7 ? size / 3 : size;
    if (fail == Step::Write && writes_++ > 0) {
      errno = ENOSPC;
      return -1;
    }
    if (fail == Step::WriteAcceptsNothing && writes_++ > 0) return 0;
    return FileOps::write(fd, data, chunk);
  }
  std::error_code write_back(int fd, std::uint64_t offset, std::uint64_t size, bool wait) override {
    write_backs.push_back({offset, size, wait});
    if (fail == Step::WriteBack && wait) return std::make_error_code(std::errc::io_error);
    return FileOps::write_back(fd, offset, size, wait);
  }
  std::error_code sync(int fd) override {
    if (fail == Step::Sync) return std::make_error_code(std::errc::io_error);
    return FileOps::sync(fd);
  }
  std::error_code close(int fd) override {
    const auto ec = FileOps::close(fd);
    if (fail == Step::Close) return std::make_error_code(std::errc::io_error);
    return ec;
  }
  std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (fail == Step::Copy) return std::make_error_code(std::errc::read_only_file_system);
    if (fail == Step::CopyCut) {
      const auto whole = FileOps::read_file(from, platform::kMaxWholeFileRead).content;
      std::error_code ec;
      const int fd = FileOps::open_for_write(to, ec);
      if (fd < 0) return ec;
      (void)FileOps::write(fd, whole.data(), whole.size() / 2);
      (void)FileOps::close(fd);
      return std::make_error_code(std::errc::no_space_on_device);
    }
    return FileOps::copy(from, to);
  }
  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (link_fails) return std::make_error_code(std::errc::cross_device_link);
    return FileOps::link(from, to);
  }
  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (exchange_fails) return std::make_error_code(std::errc::invalid_argument);
    return FileOps::exchange(a, b);
  }
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (from.extension() != ".tmp") return FileOps::rename(from, to);
    if (fail == Step::Rename) return std::make_error_code(std::errc::device_or_resource_busy);
    if (rename_failures > 0) {
      --rename_failures;
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    return FileOps::rename(from, to);
  }
  std::error_code sync_dir(const std::filesystem::path& dir) override {
    synced_dirs.push_back(dir);
    if (fail == Step::SyncDir) return std::make_error_code(std::errc::io_error);
    return FileOps::sync_dir(dir);
  }
  void sleep(std::chrono::milliseconds duration) override { sleeps_ms.push_back(static_cast<int>(duration.count())); }
  platform::ReadOutcome read_file(const std::filesystem::path& path,
                                  std::uint64_t max_size = platform::kMaxWholeFileRead) override {
    reads.push_back(path);
    if (!unreadable.empty() && path == unreadable) {
      platform::ReadOutcome failed;
      failed.state = platform::ReadOutcome::State::Failed;
      failed.error = std::make_error_code(std::errc::io_error);
      return failed;
    }
    return FileOps::read_file(path, max_size);
  }

 private:
  int writes_ = 0;
};

}  // namespace velloran::test
