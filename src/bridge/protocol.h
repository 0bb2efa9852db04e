// The loopback bridge's wire format, apart from any socket so it can be tested and fuzzed: the
// request line the server collects, the envelope it reads from it, the token check, the reply
// line and bridge.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velloran::bridge {

// Above the host's 1 MiB frame plus the envelope around it (token, origin, member names), with
// room for the few number forms that grow when re-serialised.
inline constexpr std::size_t kRequestCap = 1'048'576 + 65'536;

// Collects the request line: bytes up to and including the first line feed, or everything up
// to the end of the stream, or up to the cap.
class RequestCollector {
 public:
  explicit RequestCollector(std::size_t cap = kRequestCap) : cap(cap) {}
  // Takes the bytes that fit; true once the line is complete (line feed seen or cap reached).
  bool feed(std::string_view bytes);
  [[nodiscard]] bool complete() const { return done; }
  [[nodiscard]] bool over_cap() const { return capped; }
  [[nodiscard]] const std::string& text() const { return line; }

 private:
  std::size_t cap;
  std::string line;
  bool done = false;
  bool capped = false;
};

struct Envelope {
  std::string token;
  std::string origin;
  nlohmann::json msg;
};

// One JSON object with token (string), origin (string) and msg (any value), in any order, other
// members ignored; or the array [token, origin, msg]. White space around it only. A repeated key
// anywhere, a missing member or a wrong type gives nothing.
[[nodiscard]] std::optional<Envelope> parse_envelope(std::string_view text);

// The request as the server judges it before the message handler sees it.
enum class Verdict { pass, bad_request, unauthorized, origin_not_allowed };
struct Judged {
  Verdict verdict = Verdict::bad_request;
  Envelope envelope;
};
// `text` is the collected line; `over_cap` says it was cut at the cap.
[[nodiscard]] Judged judge_request(std::string_view text, bool over_cap, std::string_view token);

// The server's own answer for a refusal.
[[nodiscard]] nlohmann::json refusal(Verdict verdict);

// Same length and same bytes; after the length check every byte pair is looked at.
[[nodiscard]] bool tokens_equal(std::string_view given, std::string_view token);

// The reply line: compact JSON, keys in byte order, then a line feed.
[[nodiscard]] std::string reply_line(const nlohmann::json& reply);

// bridge.json: {"port":…,"token":"…","pid":…} in that order, no white space, no line end.
[[nodiscard]] std::string bridge_info_text(std::uint16_t port, std::string_view token, std::uint32_t pid);

}  // namespace velloran::bridge
