// A transfer in ranges: the part file set to the file's size, one worker per connection, and
// the end the workers leave (every range written, a failure, a cancel, or a fall back to one
// stream).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/driver.h"
#include "http/validators.h"

namespace velloran {

struct SegmentedRun {
  std::unique_ptr<HttpResponse> first;  // the first answer, unread; worker 0 takes it
  std::uint64_t position = 0;           // where the first request asked from
  bool fresh = true;                    // a new plan and an emptied part file, or the stored ranges
  std::uint64_t total = 0;
  std::string url;                      // the final address, which every range asks
  std::shared_ptr<const FileValidators> validators;
};

[[nodiscard]] asio::awaitable<HttpOutcome> run_in_segments(const HttpTransfer& t, SegmentedRun run,
                                                           const std::string& part);

}  // namespace velloran
