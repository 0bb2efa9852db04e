// The live state of one running HTTP transfer, shared by its connections, the tick loop, the
// checkpoint and the end of its job.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "store/parts.h"

namespace velloran {

struct LiveSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t pos = 0;  // next byte to write
  bool active = false;
};

// An open part file; closed when the last share goes.
class PartFile {
 public:
  explicit PartFile(int fd) : fd_(fd) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  // Forces written bytes to the device (the file's size and data, not its times).
  std::error_code flush() const {
    if (::fdatasync(fd_) != 0) return {errno, std::generic_category()};
    return {};
  }

 private:
  int fd_;
};

struct LiveTransfer {
  std::mutex segments_mutex;
  std::vector<LiveSegment> segments;  // only appended to while the connections run

  std::mutex part_file_mutex;
  std::shared_ptr<PartFile> part_file;

  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint32_t> connections{0};
  std::atomic<std::uint32_t> retired{0};
  std::atomic<bool> resumable{false};

  // The positions now, sorted by start.
  [[nodiscard]] std::vector<Segment> segment_positions();
  // Flushes the open part file, if any; a failure is ignored.
  void flush_part_file();
};

}  // namespace velloran
