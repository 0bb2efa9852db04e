// The first decision of the process: run as the browser extension's messaging host, or start the
// desktop application. Made from the command line alone, before any file, log or window exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "native_host/extension_id.h"

namespace velloran {

struct ProgramMode {
  enum class Kind { application, native_host };
  Kind kind = Kind::application;
  std::string origin;       // native_host: the calling extension's origin or identifier
  bool background = false;  // application: started with "--background"
  bool operator==(const ProgramMode&) const = default;
};

// `args` is the whole command line, program path included; every argument is compared byte for
// byte. A Chromium origin wins over the Firefox identifier wherever each stands.
[[nodiscard]] ProgramMode choose_mode(const std::vector<std::string>& args);

}  // namespace velloran
