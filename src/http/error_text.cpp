/*
 * Chooses the user's sentence from the kind of a request error. Certificate errors and kind other
 * add the HTTP layer's description, cut to 200 characters; the remaining kinds have a fixed text.
 */
#include "http/error_text.h"

#include "http/proxy.h"
#include "http/text.h"

namespace velloran {

std::string request_error_text(const RequestError& error) {
  switch (error.kind) {
    case RequestError::Kind::timeout: return "Connection timed out";
    case RequestError::Kind::connect: return "Could not connect to the server";
    // The cut applies to the description alone, so the whole sentence can exceed 200.
    case RequestError::Kind::certificate:
      return untrusted_certificate_text + cut_chars(error.description, 200);
    case RequestError::Kind::redirects: return "Too many redirects";
    case RequestError::Kind::scheme: return unfetchable_redirect_text;
    case RequestError::Kind::proxy_login: return std::string(kProxyLoginRefused);
    case RequestError::Kind::malformed: return malformed_answer_text;
    case RequestError::Kind::other: break;
  }
  return cut_chars(error.description, 200);
}

}  // namespace velloran
