/*
 * Serves one browser connection from start to end: it refuses a foreign origin with a single
 * reply, or else reads a frame, has forward_to_app fetch the answer and writes it back before
 * reading the next. Replies therefore keep the order of the requests.
 */
#include "native_host/host.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "native_host/extension_id.h"
#include "native_host/frame.h"

namespace velloran::native_host {
namespace {

bool write_all(int fd, std::string_view bytes) {
  // A pipe may take only part of the bytes, so the rest is offered again until nothing is left.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void run_native_host(const std::string& origin, const HostOptions& options) {
  // A browser that closed its end must not kill the host with SIGPIPE before it can end quietly.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);

  if (!is_allowed_origin(origin)) {
    (void)write_all(options.output, encode_frame(nlohmann::json{{"error", "origin not allowed"}, {"ok", false}}));
    return;
  }
  const auto data_dir = options.data_dir ? options.data_dir : host_data_dir();
  const ReadSome read = [fd = options.input](char* data, std::size_t size) -> long {
    for (;;) {
      const ssize_t n = ::read(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  };
  for (;;) {
    const FrameRead frame = read_frame(read);
    // After a framing error the start of the next message is unknown, so the loop ends just as it
    // does at the end of the input.
    if (frame.stop != FrameStop::none) return;
    const std::chrono::seconds limit(message_time_limit(frame.message));
    // Without a data folder there is no bridge.json to look for, yet each message still gets a
    // reply.
    nlohmann::json reply = data_dir ? forward_to_app(*data_dir, origin, frame.message, limit, options.start, options.times)
                                    : nlohmann::json::parse(kNotRunningReply);
    if (!write_all(options.output, encode_frame(reply))) return;
  }
}

}  // namespace velloran::native_host
