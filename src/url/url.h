// URLs as browsers read them: parsing (absolute, or relative to a base), normalisation and
// serialisation, with the component accessors pages and scripts know (href, host, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/host.h"

namespace velloran {

class Url {
 public:
  // Parses `input` (UTF-8; ill-formed bytes count as U+FFFD), relative to `base` when given.
  // Returns nullopt where a browser would refuse the URL.
  [[nodiscard]] static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  [[nodiscard]] std::string href() const;      // the whole URL, serialised
  [[nodiscard]] std::string origin() const;    // "https://host:port", or "null" when opaque
  [[nodiscard]] std::string protocol() const;  // scheme + ":"
  [[nodiscard]] const std::string& username() const { return user; }
  [[nodiscard]] const std::string& password() const { return pass; }
  [[nodiscard]] std::string host() const;      // hostname plus ":port" when a port is set
  [[nodiscard]] std::string hostname() const;  // "" when there is no host
  [[nodiscard]] std::string port() const;      // "" when none or the scheme's default
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;    // "?query", or "" when empty
  [[nodiscard]] std::string hash() const;      // "#fragment", or "" when empty

  [[nodiscard]] const std::string& scheme() const { return scheme_name; }
  [[nodiscard]] bool is_special() const;  // http, https, ws, wss, ftp, file
  [[nodiscard]] bool has_opaque_path() const { return opaque_path; }
  [[nodiscard]] const std::optional<url::Host>& host_info() const { return host_value; }
  // The explicit port, or the scheme's default port when it has one.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
  [[nodiscard]] const std::optional<std::string>& query() const { return query_text; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_text; }

 private:
  friend class UrlParser;
  Url() = default;  // only the parser makes URLs

  std::string scheme_name;
  std::string user;
  std::string pass;
  std::optional<url::Host> host_value;
  std::optional<std::uint16_t> port_number;
  bool opaque_path = false;
  std::vector<std::string> path;  // one element holding the whole path when opaque
  std::optional<std::string> query_text;
  std::optional<std::string> fragment_text;
};

}  // namespace velloran
