// Feeds arbitrary bytes to the host's frame reader as its standard input, in pieces whose sizes
// come from the input too, and serialises every message read as the relay would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "native_host/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t at = 0;
  const velloran::native_host::ReadSome read = [&](char* out, std::size_t want) -> long {
    const std::size_t n = std::min({want, piece, bytes.size() - at});
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    return static_cast<long>(n);
  };
  for (;;) {
    const auto frame = velloran::native_host::read_frame(read);
    if (frame.stop != velloran::native_host::FrameStop::none) break;
    (void)velloran::native_host::message_time_limit(frame.message);
    const std::string out = velloran::native_host::encode_frame(frame.message);
    if (out.size() < 4) __builtin_trap();
  }
  return 0;
}
