/*
 * Sorts request errors and errno values into failure kinds, and tells from the kind, plus the
 * status for answers, whether a retry is pointless.
 */
#include "http/failure.h"

#include <cerrno>

namespace velloran {

bool is_final(const HttpFailure& failure) {
  using K = HttpFailure::Kind;
  switch (failure.kind) {
    case K::status:
      // Other statuses, such as 416 or 503, leave the failure open to another attempt.
      return failure.status == 401 || failure.status == 403 || failure.status == 404 || failure.status == 410;
    case K::disk_write:
    case K::disk_denied:
    case K::certificate:
    case K::proxy_login:
    case K::redirect:
    case K::impossible_size: return true;
    case K::network:
    case K::malformed:
    case K::file_changed:
    case K::disk:
    case K::internal: return false;
  }
  return false;
}

HttpFailure failure_of(const RequestError& error) {
  using K = HttpFailure::Kind;
  switch (error.kind) {
    case RequestError::Kind::certificate: return {K::certificate};
    case RequestError::Kind::redirects:
    case RequestError::Kind::scheme: return {K::redirect};
    case RequestError::Kind::proxy_login: return {K::proxy_login};
    case RequestError::Kind::malformed: return {K::malformed};
    // These become network, which is_final leaves open to a retry.
    case RequestError::Kind::timeout:
    case RequestError::Kind::connect:
    case RequestError::Kind::other: break;
  }
  return {K::network};
}

HttpFailure file_failure(int error_number) {
  // EACCES gives disk_denied, which is final; ENOSPC, a full disk, gives disk, which may be
  // retried once space is free.
  const bool denied = error_number == EACCES || error_number == EPERM || error_number == EROFS;
  return {denied ? HttpFailure::Kind::disk_denied : HttpFailure::Kind::disk};
}

}  // namespace velloran
