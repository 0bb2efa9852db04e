/*
 * Converts between the browser's byte stream and JSON values. read_frame gets the length and then
 * the body through read_exact, which keeps asking because a pipe may deliver fewer bytes than
 * requested; encode_frame does the reverse for replies.
 */
#include "native_host/frame.h"

#include "native_host/strict_json.h"

namespace velloran::native_host {
namespace {

// Fills `size` bytes; the number read before the input ended, or -1 on a read error.
long read_exact(const ReadSome& read, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const long n = read(data + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

}  // namespace

FrameRead read_frame(const ReadSome& read) {
  unsigned char head[4];
  const long h = read_exact(read, reinterpret_cast<char*>(head), 4);
  if (h < 0) return {FrameStop::read_error, {}};
  if (h < 4) return {FrameStop::end, {}};
  // The bytes 05 01 00 00 give 5 + 256 = 261. Each byte is widened first, since shifting a
  // promoted int by 24 could reach its sign bit.
  const std::uint32_t length = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                               (static_cast<std::uint32_t>(head[2]) << 16) |
                               (static_cast<std::uint32_t>(head[3]) << 24);
  // Checked before the body is allocated. The body stays unread, so the stream is no longer at a
  // frame boundary and the caller must stop reading.
  if (length > kMaxMessageBytes) return {FrameStop::too_large, {}};
  std::string body(length, '\0');
  const long b = read_exact(read, body.data(), length);
  if (b < 0) return {FrameStop::read_error, {}};
  if (static_cast<std::uint32_t>(b) < length) return {FrameStop::truncated, {}};
  auto value = parse_strict_json(body);
  if (!value) return {FrameStop::not_json, {}};
  return {FrameStop::none, std::move(*value)};
}

std::string encode_frame(const nlohmann::json& reply) {
  std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Replaced before the length is taken, so the prefix matches the text that is sent.
  if (text.size() > kMaxReplyBytes) text = R"({"error":"response too large","ok":false})";
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame += text;
  return frame;
}

int message_time_limit(const nlohmann::json& message) {
  if (message.is_object()) {
    const auto it = message.find("type");
    // The type is tested before get_ref, which throws on a value that is not a string.
    if (it != message.end() && it->is_string() && it->get_ref<const std::string&>() == "probe") return 90;
  }
  return 10;
}

}  // namespace velloran::native_host
