// The updater's requests: a GET whose redirects are vetted hop by hop (https only, at most ten,
// and for installers never off the update domain), all under one total time limit that also
// covers reading the body.
#pragma once

#include <chrono>
#include <cstdint>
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
inline constexpr std::string_view kBadAddress = "The update address is not a valid URL";

// The user's proxy for update requests: the proxy text as `system_proxy` gives it ("" for none)
// and the bypass list, as downloads use them.
struct UpdateProxy {
  std::string proxy;
  std::string bypass;
};

// Builds the client every update request goes through: the user's proxy, the given authority
// file, and curl's own redirect handling off (the fetch below follows them itself).
[[nodiscard]] std::shared_ptr<HttpClient> build_update_http_client(const std::string& ca_file,
                                                                   std::chrono::milliseconds total,
                                                                   const UpdateProxy& proxy = {});

// Whether the answer's Content-Length announces more than `cap` bytes.
[[nodiscard]] bool announces_more_than(const HttpResponse& response, std::uint64_t cap);

// One request and its body under one clock, started at construction.
class UpdateFetch {
 public:
  UpdateFetch(std::shared_ptr<HttpClient> client, asio::any_io_executor executor, std::chrono::milliseconds total);
  ~UpdateFetch();
  UpdateFetch(const UpdateFetch&) = delete;
  UpdateFetch& operator=(const UpdateFetch&) = delete;

  using Answer = std::variant<std::unique_ptr<HttpResponse>, std::string>;
  // GETs `url` and follows redirects; with `domain`, every address (the first too) must be on it.
  // curl is only ever handed our parser's serialisation of an address, never the text as it
  // came: the two parsers read some texts differently (a backslash before an "@", for one), and
  // the address checked must be the address connected to. The answer that is not a redirect, or
  // the user's sentence.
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
