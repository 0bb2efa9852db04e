// Tells the browsers where our messaging host is: a manifest named com.velloran.host.json in
// each supported browser's per-user host folder (NativeMessagingHosts of Chrome, Edge, Brave and
// Chromium under $XDG_CONFIG_HOME, Firefox's ~/.mozilla/native-messaging-hosts), naming this
// program file and our extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velloran {

inline constexpr std::string_view kHostName = "com.velloran.host";

// Where the manifests go; `current()` reads $XDG_CONFIG_HOME, $HOME and the program file (left
// empty, which registration refuses, when no executable file is at its path).
struct RegistrationTarget {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path home;
  std::filesystem::path program;      // the host program file named in the manifests
  static RegistrationTarget current();
};

// The program file the manifests name when the running one is not the host (the test host
// names the real program). Empty restores the running program.
void set_host_program(std::filesystem::path program);

// The Chromium-family manifest, or Firefox's; pretty-printed, keys in byte order.
[[nodiscard]] std::string chromium_manifest(const std::filesystem::path& program);
[[nodiscard]] std::string firefox_manifest(const std::filesystem::path& program);

// Writes the manifest for every supported browser, in the order Chrome, Edge, Brave, Chromium,
// Firefox, under one lock, creating the folders that are missing (0700): a browser installed or
// first started after us finds the host without our starting again. The manifest folders
// written, or the first failure's text (nothing after it is written).
[[nodiscard]] std::variant<std::vector<std::string>, std::string> register_native_host(
    const RegistrationTarget& target = RegistrationTarget::current());

}  // namespace velloran
