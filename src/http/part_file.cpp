/*
 * Owns one POSIX file descriptor for as long as someone holds the shared pointer: a factory
 * obtains it, and the destructor closes it when the last holder lets go. Every write carries its
 * own offset, so callers depend on no file position. Opening, sizing and writing report a failure
 * as null or false plus a text.
 */
#include "http/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velloran {

std::shared_ptr<PartFile> PartFile::open(const std::string& path, bool truncate, std::string& error, int* code) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, and asking to create an empty path would be an error.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) {
    error = ec.message();
    if (code) *code = ec.value();
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) {
    if (code) *code = errno;
    error = std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<PartFile>(new PartFile(fd));
}

std::shared_ptr<PartFile> PartFile::create_private(std::string& path_template, std::string& error) {
  const int fd = ::mkostemp(path_template.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<PartFile>(new PartFile(fd));
}

PartFile::~PartFile() { ::close(fd); }

bool PartFile::length(std::uint64_t& out, std::string& error) const {
  // This moves the file position, which does no harm because write_at hands its own offset to
  // pwrite.
  const auto end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    error = std::strerror(errno);
    return false;
  }
  out = static_cast<std::uint64_t>(end);
  return true;
}

bool PartFile::set_length(std::uint64_t length, std::string& error, int* code) {
  // Growing the file fills it with zeros, so from then on its length does not tell how much was
  // written.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (code) *code = errno;
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool PartFile::write_at(const char* data, std::size_t size, std::uint64_t offset, std::string& error) {
  while (size > 0) {
    const auto n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    // Zero bytes without an error would repeat the same call forever, so it ends as a failure.
    if (n == 0) {
      error = "no space written";
      return false;
    }
    // When pwrite takes 4 of 10 bytes at offset 100, the next turn writes the other 6 at 104.
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

void PartFile::start_writeback(std::uint64_t offset, std::size_t size) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
}

bool PartFile::flush() { return ::fdatasync(fd) == 0; }

}  // namespace velloran
