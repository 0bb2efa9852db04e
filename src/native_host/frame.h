// The browser's native-messaging framing: a 4-byte little-endian length, then that many bytes
// of UTF-8 JSON, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velloran::native_host {

inline constexpr std::uint32_t kMaxMessageBytes = 1'048'576;  // incoming body, inclusive
inline constexpr std::size_t kMaxReplyBytes = 1'000'000;      // outgoing body, inclusive

// Reads up to `size` bytes into `data`: the count, 0 at the end of the input, below 0 on error.
using ReadSome = std::function<long(char* data, std::size_t size)>;

enum class FrameStop {
  none,         // a message was read
  end,          // the input ended at a message boundary or inside the length
  too_large,    // the length is over kMaxMessageBytes; the body was not read
  truncated,    // the input ended inside the body
  read_error,
  not_json,     // the body is not exactly one JSON value (an empty body included)
};

struct FrameRead {
  FrameStop stop = FrameStop::none;
  nlohmann::json message;  // when stop is none
};

// Reads one frame.
[[nodiscard]] FrameRead read_frame(const ReadSome& read);

// The whole frame of a reply: compact JSON with keys in byte order, or the "response too large"
// object when the text is over kMaxReplyBytes.
[[nodiscard]] std::string encode_frame(const nlohmann::json& reply);

// Seconds to wait for the application's answer: 90 for {"type":"probe"}, else 10.
[[nodiscard]] int message_time_limit(const nlohmann::json& message);

}  // namespace velloran::native_host
