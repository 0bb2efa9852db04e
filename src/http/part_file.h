// The part file a transfer writes into: opened once, sized once, written at each range's offsets
// by positional writes from the disk writer's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velloran {

class PartFile {
 public:
  // Opens (creating parent folders and the file when missing); `truncate` empties it first.
  // Nothing, with the system's text in `error` (and its number in `code`), when that fails.
  [[nodiscard]] static std::shared_ptr<PartFile> open(const std::string& path, bool truncate, std::string& error,
                                                      int* code = nullptr);
  // Creates a new file that only this user may read, named after `path_template`, whose last six
  // characters ("XXXXXX") are replaced by the name chosen (mkstemp).
  [[nodiscard]] static std::shared_ptr<PartFile> create_private(std::string& path_template, std::string& error);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  [[nodiscard]] bool length(std::uint64_t& out, std::string& error) const;
  [[nodiscard]] bool set_length(std::uint64_t length, std::string& error, int* code = nullptr);
  // Writes all of `size` bytes at `offset`, repeating short writes.
  [[nodiscard]] bool write_at(const char* data, std::size_t size, std::uint64_t offset, std::string& error);
  // Starts writing these bytes to the disk without waiting for them, so that the flush at the
  // end finds little left; a failure only means the flush does the work.
  void start_writeback(std::uint64_t offset, std::size_t size);
  // Flushes the data to the disk; failures are the caller's to ignore.
  bool flush();

 private:
  explicit PartFile(int fd) : fd(fd) {}
  int fd;
};

}  // namespace velloran
