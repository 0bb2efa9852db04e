// How a failed request becomes a short text for the user.
#pragma once

#include <string>

namespace velloran {

// What went wrong with a request, as far as the user's text is concerned.
struct RequestError {
  // certificate: the server's TLS certificate did not verify (untrusted issuer, expired, another
  // name). Retrying cannot help, so it has a sentence of its own and the job does not retry it.
  // scheme: a redirect to an address of a kind that cannot be fetched (data:, javascript:...).
  // proxy_login: the proxy refused the user name or password (or asked for one); final as well.
  // malformed: the server's answer could not be read as HTTP (bytes where a status line belongs,
  // typically the surplus of a previous body on a kept-alive connection). Worth another try.
  enum class Kind { timeout, connect, certificate, redirects, scheme, proxy_login, malformed, other };
  Kind kind = Kind::other;
  std::string description;  // the HTTP layer's own words
  // The connection ended before the announced length arrived; readers that check lengths
  // themselves treat this as the end of the body.
  bool ended_early = false;
};

// "Connection timed out", "Could not connect to the server", "The server's certificate is not
// trusted: " with the TLS layer's reason, "Too many redirects", the sentence of a redirect that
// cannot be followed, or the description cut to 200 characters.
[[nodiscard]] std::string request_error_text(const RequestError& error);

inline constexpr const char* malformed_answer_text = "The server sent a malformed answer";
inline constexpr const char* untrusted_certificate_text = "The server's certificate is not trusted: ";
inline constexpr const char* unfetchable_redirect_text =
    "The server redirected to an address that cannot be downloaded";

}  // namespace velloran
