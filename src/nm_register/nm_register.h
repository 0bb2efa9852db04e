// Tells the browsers where our messaging host is: a manifest named com.velloran.host.json in
// each supported browser's per-user host folder (NativeMessagingHosts of Chrome, Edge, Brave and
// Chromium under $XDG_CONFIG_HOME, Firefox's ~/.mozilla/native-messaging-hosts), naming this
// program file and our extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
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

// What one registration did: the manifest folders written, in browser order, and one text for
// each folder that could not be written (naming it, and why). A failure that leaves nothing to
// try (the program's own path unknown) is the only entry of `failed`.
struct Registration {
  std::vector<std::string> written;
  std::vector<std::string> failed;
};

// Writes the manifest for every supported browser, in the order Chrome, Edge, Brave, Chromium,
// Firefox, under one lock, creating the folders that are missing (0700): a browser installed or
// first started after us finds the host without our starting again. A folder that cannot be
// made or written does not keep the others from being written.
[[nodiscard]] Registration register_native_host(const RegistrationTarget& target = RegistrationTarget::current());

}  // namespace velloran
