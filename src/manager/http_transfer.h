// What the HTTP branch hands to the HTTP download driver, and what the driver answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "manager/live_transfer.h"
#include "runtime/cancel.h"
#include "store/parts.h"

namespace velloran {

class HttpClient;
class Manager;
class SpeedLimiter;

struct HttpTransfer {
  std::string id;
  std::string url;
  std::string user_agent;
  std::string part_path;
  std::vector<Segment> segments;
  std::optional<std::string> cookies;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // Lower-case name to value; a site login's authorization is added here, never to the record.
  std::map<std::string, std::string> headers;
  std::uint64_t total = 0;
  std::uint32_t connections = 1;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<SpeedLimiter> limiter;
  std::shared_ptr<LiveTransfer> live;
  std::shared_ptr<CancelSignal> cancel;
};

struct HttpOutcome {
  enum class Kind { done, cancelled, failed };
  Kind kind = Kind::failed;
  std::uint64_t bytes = 0;  // done: the file's total size
  std::string error;        // failed: one sentence for the user
};

using HttpDownloader = std::function<asio::awaitable<HttpOutcome>(HttpTransfer)>;

}  // namespace velloran
