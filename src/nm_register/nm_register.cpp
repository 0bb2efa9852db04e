#include "nm_register/nm_register.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "native_host/extension_id.h"
#include "native_host/program_file.h"
#include "store/write_atomic.h"

namespace velloran {
namespace {

std::mutex g_mutex;                 // one registration at a time (start-up and app_info)
std::filesystem::path g_program;    // guarded by g_mutex

bool is_program(const std::filesystem::path& p) {
  struct stat st {};
  return p.is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string manifest(const std::filesystem::path& program, const char* list_key, nlohmann::json list) {
  nlohmann::json m;
  m[list_key] = std::move(list);
  m["description"] = "Velloran browser integration";
  m["name"] = kHostName;
  m["path"] = program.string();
  m["type"] = "stdio";
  return m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Creates `folder` and its missing parents, each private to the user as the browsers make their
// own. The failure's text, naming the folder, or nothing.
std::optional<std::string> make_folders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return "cannot create " + at.string() + ": " + std::strerror(errno);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return "cannot create " + folder.string() + ": not a folder";
  return std::nullopt;
}

}  // namespace

RegistrationTarget RegistrationTarget::current() {
  RegistrationTarget t;
  const char* home = std::getenv("HOME");
  t.home = home && home[0] == '/' ? home : "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  t.config_home = config && config[0] == '/' ? std::filesystem::path(config) : t.home / ".config";
  {
    std::lock_guard lock(g_mutex);
    t.program = g_program;
  }
  // A browser would fail to start a host the manifest names wrongly until our next start, so no
  // path that does not lead to a program is ever written: then the program is unknown.
  if (t.program.empty()) t.program = native_host::program_file().value_or(std::filesystem::path());
  else if (!is_program(t.program)) t.program.clear();
  return t;
}

void set_host_program(std::filesystem::path program) {
  std::lock_guard lock(g_mutex);
  g_program = std::move(program);
}

std::string chromium_manifest(const std::filesystem::path& program) {
  nlohmann::json origins = nlohmann::json::array();
  for (const auto id : accepted_chromium_ids()) origins.push_back("chrome-extension://" + std::string(id) + "/");
  return manifest(program, "allowed_origins", std::move(origins));
}

std::string firefox_manifest(const std::filesystem::path& program) {
  return manifest(program, "allowed_extensions", nlohmann::json::array({std::string(kFirefoxExtensionId)}));
}

Registration register_native_host(const RegistrationTarget& target) {
  if (target.program.empty() || !target.program.is_absolute()) return {{}, {"the program's own path is unknown"}};
  struct Browser {
    std::filesystem::path hosts;  // where its manifests go
    bool firefox;
  };
  // Firefox reads ~/.mozilla/native-messaging-hosts also when it keeps its profiles under
  // $XDG_CONFIG_HOME/mozilla, and the folder there does not move a profile.
  const std::vector<Browser> browsers{
      {target.config_home / "google-chrome" / "NativeMessagingHosts", false},
      {target.config_home / "microsoft-edge" / "NativeMessagingHosts", false},
      {target.config_home / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts", false},
      {target.config_home / "chromium" / "NativeMessagingHosts", false},
      {target.home / ".mozilla" / "native-messaging-hosts", true},
  };
  const std::string chromium = chromium_manifest(target.program);
  const std::string firefox = firefox_manifest(target.program);

  std::lock_guard lock(g_mutex);
  // Every folder is tried: one browser's folder that cannot be written (a file in its place, a
  // read-only parent) says nothing about the next browser's.
  Registration result;
  for (const auto& b : browsers) {
    if (b.hosts.is_relative()) {
      result.failed.push_back("no home folder for " + b.hosts.string());
      continue;
    }
    if (auto error = make_folders(b.hosts)) {
      result.failed.push_back(std::move(*error));
      continue;
    }
    const auto file = b.hosts / (std::string(kHostName) + ".json");
    const FileError e = write_atomic(file, b.firefox ? firefox : chromium);
    if (!e.ok()) {
      result.failed.push_back("cannot write " + file.string() + ": " + e.message);
      continue;
    }
    result.written.push_back(b.hosts.string());
  }
  return result;
}

}  // namespace velloran
