// Why an HTTP transfer failed, apart from the words the user reads. Code decides on the kind
// (whether a later attempt may mend it, whether the stored ranges still hold); the text is only
// shown. A failure gets its kind where it arises and keeps it on the way to the job.
#pragma once

#include <cstdint>

#include "http/error_text.h"

namespace velloran {

struct HttpFailure {
  enum class Kind {
    status,           // the server answered with a status that is not the file; `status` holds it
    network,          // the connection failed, stalled or ended before its body did
    malformed,        // the answer cannot be placed: its framing, lengths or range do not add up
    file_changed,     // the server's file is no longer the one the written bytes came from
    disk_write,       // writing received bytes into the part file failed
    disk_denied,      // the part file's folder cannot be written to (EACCES, EPERM, EROFS)
    disk,             // another local file failure: creating, sizing or placing the file
    certificate,      // the server's TLS certificate did not verify
    proxy_login,      // the proxy refused the user name or password, or wants one
    redirect,         // too many redirects, or one to an address that cannot be fetched
    impossible_size,  // the server announced a size no file can have
    internal,         // a fault of ours: a connection that threw, a missing part file
  };
  Kind kind = Kind::internal;
  std::uint16_t status = 0;  // kind status only

  [[nodiscard]] static HttpFailure of_status(std::uint16_t code) { return {Kind::status, code}; }
  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};

// The failures without a status, as the HTTP code reports them.
namespace http_failure {
inline constexpr HttpFailure malformed{HttpFailure::Kind::malformed};
inline constexpr HttpFailure network{HttpFailure::Kind::network};
inline constexpr HttpFailure file_changed{HttpFailure::Kind::file_changed};
}  // namespace http_failure

// True when no later attempt of the download can mend the failure, so the job does not retry it:
// the server's refusals of the file itself (401, 403, 404, 410), a part file that cannot be
// written, a certificate, a proxy login, a redirect that cannot be followed, an impossible size.
[[nodiscard]] bool is_final(const HttpFailure& failure);

// The kind of a request that failed before or while its answer arrived.
[[nodiscard]] HttpFailure failure_of(const RequestError& error);

// The kind of a local file error: a folder that cannot be written to stays so on the next
// attempt.
[[nodiscard]] HttpFailure file_failure(int error_number);

}  // namespace velloran
