// Feeds arbitrary bytes to the bridge server's request reading: the line collector (in pieces),
// the UTF-8 check, the envelope reader and the token and origin checks, then the reply line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/protocol.h"
#include "json/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  velloran::bridge::RequestCollector line(4096);
  for (std::size_t at = 0; at < bytes.size() && !line.complete(); at += piece) line.feed(bytes.substr(at, piece));
  if (line.text().size() > 4096) __builtin_trap();
  if (!velloran::json::is_valid_utf8(line.text())) return 0;
  const auto judged = velloran::bridge::judge_request(line.text(), line.over_cap(), std::string(64, 'a'));
  const std::string reply = velloran::bridge::reply_line(
      judged.verdict == velloran::bridge::Verdict::pass ? judged.envelope.msg : velloran::bridge::refusal(judged.verdict));
  if (reply.empty() || reply.back() != '\n') __builtin_trap();
  return 0;
}
