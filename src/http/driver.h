// Carries out the transfer of one HTTP download from its first request to the last byte in the
// part file: resume or fresh start, the server's first answer, then one stream or segments
// fetched by several workers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/client.h"
#include "http/failure.h"
#include "http/probe.h"
#include "http/segment_worker.h"
#include "http/segments.h"
#include "limiter/speed_limiter.h"
#include "runtime/cancel.h"

namespace velloran {

// What the transfer needs from the download list: the record update made with the first
// answer. The download manager implements it over its store.
class TransferRecordHost {
 public:
  virtual ~TransferRecordHost() = default;
  // Writes what the first answer says into the record (size, validators, type and, once, its
  // name, folder and category), marks the list dirty and announces the record. `notice`, when
  // given, is shown with the record while it downloads (the progress it had was dropped, and
  // why). Returns the record's part-file path as it now stands, or nothing when the record is
  // gone.
  virtual std::optional<std::string> apply_first_answer(const std::string& download_id, const ResponseProbe& probe,
                                                        const std::optional<std::string>& notice) = 0;
  // The part file is about to be emptied and written again from its first byte: the record's
  // ranges become `ranges` (none of their bytes written yet; none at all for a file whose size
  // is not known) and its progress 0. Blocks until that is on disk, so that no later start
  // trusts ranges in a file that no longer holds their bytes. Returns why it could not be written
  // (the file must then stay as it is), or nothing.
  virtual std::optional<std::string> restart_ranges(const std::string& download_id,
                                                    const std::vector<Segment>& ranges) {
    (void)download_id;
    (void)ranges;
    return std::nullopt;
  }
};

struct HttpTransfer {
  std::string download_id;
  std::string url;
  RequestFields request;
  std::string part_path;
  std::vector<Segment> segments;
  std::uint64_t total = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::uint32_t connections = 1;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<SpeedLimiter> limiter;
  std::shared_ptr<LiveTransfer> live;
  std::shared_ptr<CancelSignal> cancel;
  TransferRecordHost* host = nullptr;
  WorkerTiming timing;
};

struct HttpOutcome {
  enum class Kind { done, cancelled, failed };
  Kind kind = Kind::failed;
  std::uint64_t bytes = 0;
  std::string error;     // failed: what the user reads
  HttpFailure failure;   // failed: why, which decides what happens next
  // Where the bytes are: the part-file path, renamed with the record when the server named it.
  std::string part_path;
};

[[nodiscard]] asio::awaitable<HttpOutcome> download_http(HttpTransfer transfer);

// Shown with a download whose stored progress was dropped because the server's file is no longer
// the one it was taken from.
inline constexpr const char* file_changed_notice =
    "The file changed on the server since the last attempt: downloading it again from the start";

}  // namespace velloran
