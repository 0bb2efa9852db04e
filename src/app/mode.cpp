/*
 * Scans the command line for a browser's mark and falls back to application mode when there is
 * none.
 */
#include "app/mode.h"

#include <algorithm>

namespace velloran {

ProgramMode choose_mode(const std::vector<std::string>& args) {
  constexpr std::string_view chromium_prefix = "chrome-extension://";
  for (const auto& a : args) {
    if (a.size() >= chromium_prefix.size() && a.starts_with(chromium_prefix))
      return {ProgramMode::Kind::native_host, a, false};
  }
  // A second pass of its own: in a single loop, whichever mark stood first would win.
  for (const auto& a : args) {
    if (a == kFirefoxExtensionId) return {ProgramMode::Kind::native_host, a, false};
  }
  const bool background = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--background"; });
  return {ProgramMode::Kind::application, {}, background};
}

}  // namespace velloran
