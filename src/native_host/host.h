// Host mode: the process a browser starts for our extension. It answers a foreign caller with
// one refusal, otherwise relays each framed message to the running application over the bridge
// and writes the reply back, one message at a time, until the browser closes the pipe. No
// window, log, store or thread of the application is started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "native_host/bridge_client.h"

namespace velloran::native_host {

struct HostOptions {
  int input = 0;   // file descriptors of the browser's pipes
  int output = 1;
  std::optional<std::filesystem::path> data_dir;  // host_data_dir() when not given
  StartApplication start = start_application_detached;
  ClientTimes times{};
};

// Runs to the end of the input (or the first framing or write error) and returns; failures
// leave no trace.
void run_native_host(const std::string& origin, const HostOptions& options = {});

}  // namespace velloran::native_host
