// How a failed request becomes a short text for the user.
#pragma once

#include <string>

namespace velloran {

// What went wrong with a request, as far as the user's text is concerned.
struct RequestError {
  enum class Kind { timeout, connect, redirects, other };
  Kind kind = Kind::other;
  std::string description;  // the HTTP layer's own words
  // The connection ended before the announced length arrived; readers that check lengths
  // themselves treat this as the end of the body.
  bool ended_early = false;
};

// "Connection timed out", "Could not connect to the server", "Too many redirects", or the
// description cut to 200 characters.
[[nodiscard]] std::string request_error_text(const RequestError& error);

}  // namespace velloran
