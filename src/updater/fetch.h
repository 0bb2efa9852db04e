// The updater's requests: a GET whose redirects are vetted hop by hop (https only, at most ten,
// and for installers never off the update domain), all under one total time limit that also
// covers reading the body.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "http/client.h"

namespace velloran::updater {

inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kInsecureRedirect = "The update server redirected to an insecure address";
inline constexpr std::string_view kOffDomainRedirect = "The update server redirected outside the update domain";

// Builds the client every update request goes through: no proxy, the given authority file, and
// curl's own redirect handling off (the fetch below follows them itself).
[[nodiscard]] std::shared_ptr<HttpClient> build_update_http_client(const std::string& ca_file,
                                                                   std::chrono::milliseconds total);

// One request and its body under one clock, started at construction.
class UpdateFetch {
 public:
  UpdateFetch(std::shared_ptr<HttpClient> client, asio::any_io_executor executor, std::chrono::milliseconds total);
  ~UpdateFetch();
  UpdateFetch(const UpdateFetch&) = delete;
  UpdateFetch& operator=(const UpdateFetch&) = delete;

  using Answer = std::variant<std::unique_ptr<HttpResponse>, std::string>;
  // GETs `url` and follows redirects; with `domain`, every address (the first too) must be on it.
  // The answer that is not a redirect, or the user's sentence.
  [[nodiscard]] asio::awaitable<Answer> get(std::string url, std::optional<std::string> domain);

  struct BodyResult {
    bool complete = false;  // every byte arrived
    bool stopped = false;   // the sink ended it
    std::string error;      // the user's sentence when neither
  };
  [[nodiscard]] asio::awaitable<BodyResult> read(HttpResponse& response, BodySink& sink);

 private:
  std::string failure(const RequestError& error) const;

  std::shared_ptr<HttpClient> client;
  std::shared_ptr<CancelSignal> deadline = std::make_shared<CancelSignal>();
  asio::steady_timer timer;
};

}  // namespace velloran::updater
