/*
 * Covers a bridge request from raw bytes to verdict, and the text sent back. The collector gathers
 * one line, judge_request parses it and checks first the token and then the origin, and refusal
 * words the answer for a request that fails. Only a passing verdict means that the message may go
 * to the handler.
 */
#include "bridge/protocol.h"

#include "native_host/extension_id.h"
#include "native_host/strict_json.h"

namespace velloran::bridge {

bool RequestCollector::feed(std::string_view bytes) {
  if (done) return true;
  const std::size_t room = cap - line.size();
  const std::size_t nl = bytes.find('\n');
  // With a cap of 10 and 7 bytes held, `room` is 3. A line feed at index 2 still fits and
  // completes the line uncapped; at index 3 it does not, so three bytes are stored and the line
  // counts as capped. `line` never exceeds the cap, so the subtraction cannot wrap.
  if (nl != std::string_view::npos && nl < room) {
    line.append(bytes.substr(0, nl + 1));
    done = true;
    return true;
  }
  line.append(bytes.substr(0, room));
  if (line.size() >= cap) {
    capped = true;
    done = true;
  }
  return done;
}

std::optional<Envelope> parse_envelope(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  const auto members = three_members(*value, {"token", "origin", "msg"});
  if (!members) return std::nullopt;
  const auto [token, origin, msg] = *members;
  if (!token->is_string() || !origin->is_string()) return std::nullopt;
  return Envelope{token->get<std::string>(), origin->get<std::string>(), *msg};
}

Judged judge_request(std::string_view text, bool over_cap, std::string_view token) {
  Judged j;
  // The verdict starts as bad_request, so the early returns refuse without setting it.
  if (over_cap) return j;
  auto envelope = parse_envelope(text);
  if (!envelope) return j;
  j.envelope = std::move(*envelope);
  if (!tokens_equal(j.envelope.token, token)) {
    j.verdict = Verdict::unauthorized;
  } else if (!is_allowed_origin(j.envelope.origin)) {
    j.verdict = Verdict::origin_not_allowed;
  } else {
    j.verdict = Verdict::pass;
  }
  return j;
}

nlohmann::json refusal(Verdict verdict) {
  const char* text = verdict == Verdict::unauthorized          ? "unauthorized"
                     : verdict == Verdict::origin_not_allowed ? "origin not allowed"
                                                              : "bad request";
  return nlohmann::json{{"error", text}, {"ok", false}};
}

bool tokens_equal(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  // Keeps the compiler from turning the loop into an early-exit compare.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string reply_line(const nlohmann::json& reply) {
  // Invalid UTF-8 is replaced because dump would otherwise throw. Line feeds inside strings are
  // escaped, so the only raw one ends the reply.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string bridge_info_text(std::uint16_t port, std::string_view token, std::uint32_t pid) {
  // Joined by hand because a json object would sort its keys and put "pid" first.
  return "{\"port\":" + std::to_string(port) + ",\"token\":" + nlohmann::json(std::string(token)).dump() +
         ",\"pid\":" + std::to_string(pid) + "}";
}

}  // namespace velloran::bridge
