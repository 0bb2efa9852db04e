// What the application does with an extension message that passed the bridge's checks:
// "ping", "focus", "settings", "probe" and "add". Every problem becomes a reply with "ok" false.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "manager/manager.h"

namespace velloran::bridge {

// A page probe as the handler hands it to the video engine: the link as the link check
// normalised it, the Referer when the page is another valid link, the browser's cookies and the
// proxy setting.
struct ProbeRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<JarCookie> cookies;
  std::string proxy;
};

// Runs the probe and answers {"info":…,"ok":true} or {"error":…,"ok":false}. Supplied by the
// video engine; without one every valid probe is answered with the missing-engine sentence.
using MediaProbe = std::function<asio::awaitable<nlohmann::json>(std::shared_ptr<Manager>, ProbeRequest)>;

// `sink` is the bridge's event sink ("app:focus", "confirm:add").
[[nodiscard]] asio::awaitable<nlohmann::json> handle_extension_message(std::shared_ptr<Manager> manager,
                                                                       EventSink sink, nlohmann::json message,
                                                                       MediaProbe probe);

}  // namespace velloran::bridge
