// The extension's "add" message as it arrives, and its conversion into the manager's AddRequest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/add_request.h"

namespace velloran::bridge {

struct ExtAdd {
  std::string url;
  std::optional<std::string> pageUrl;
  std::optional<std::string> title;
  std::optional<std::string> fileName;
  std::optional<std::string> referrer;
  std::optional<std::string> userAgent;
  std::optional<std::string> cookies;
  std::optional<std::string> format;
  std::optional<std::string> formatLabel;
  std::optional<std::string> audioFormat;
  std::optional<std::uint32_t> audioKbps;
  std::optional<std::string> thumbnail;
  std::optional<std::vector<JarCookie>> cookieJar;
  std::optional<std::uint64_t> fileSize;
  std::optional<std::string> mode;
};

// The message as an object (members by exact name, others ignored) or as an array in the order
// above; the read error's text otherwise.
[[nodiscard]] std::variant<ExtAdd, std::string> ext_add_from_value(const nlohmann::json& value);

// A cookie list read the same way; the error's text otherwise.
[[nodiscard]] std::variant<std::vector<JarCookie>, std::string> jar_cookies_from_value(const nlohmann::json& value);

// Headers from the referrer (else the page) and the user agent, the media choice when a format
// or an audio format is given; everything else copied. Cannot fail.
[[nodiscard]] AddRequest ext_add_to_request(ExtAdd add);

}  // namespace velloran::bridge
