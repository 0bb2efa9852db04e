// The user's preferences: the Settings record with its Schedule and SiteLogin parts, every
// default, and how settings.json is read.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "strings/white_space.h"  // trim_white_space, which the manager reaches through this header

namespace velloran {

namespace platform {
class SecretStore;
}

// The daily window of the "scheduled" queue and what happens once that queue has finished.
struct Schedule {
  bool enabled = false;
  std::uint32_t startMinute = 120;  // minutes after local midnight
  std::uint32_t stopMinute = 420;   // the minute itself lies outside the window
  std::vector<std::uint8_t> days;   // 0 Sunday .. 6 Saturday; empty = every day
  std::string whenDone = "none";    // "none", "sleep" or "shutdown"

  bool operator==(const Schedule&) const = default;
};

// One saved HTTP login. The password is clear text in memory.
struct SiteLogin {
  std::string site;
  std::string user;
  std::string password;

  bool operator==(const SiteLogin&) const = default;
};

// Members are named after their JSON keys and declared in the keys' order, which is the order
// of every written form and of the positional (array) form.
struct Settings {
  std::string downloadDir;  // default_settings() works it out; empty here
  bool sortIntoCategories = true;
  std::uint32_t maxParallel = 3;
  std::uint32_t connectionsPerDownload = 8;
  std::uint64_t speedLimitKbps = 0;
  bool clipboardWatch = true;
  bool startOnLogin = true;
  bool minimizeToTray = true;
  std::string theme = "light";
  bool notifyOnComplete = true;
  std::uint32_t autoRetry = 5;
  std::string captureExtensions;  // default_settings() fills in the default list
  std::string excludedSites;      // likewise
  bool seedAfterDownload = false;
  std::uint16_t torrentListenPort = 0;
  Schedule schedule;
  std::string userAgent;  // default_settings() fills in the default
  bool onboardingDone = false;
  std::string proxy;
  bool showAddPopup = true;
  bool showCompletePopup = true;
  bool loginSetupDone = false;
  std::string onDuplicate = "copy";
  bool soundOnComplete = false;
  bool soundOnFailed = false;
  std::uint64_t torrentUploadLimitKbps = 0;
  float torrentSeedRatio = 0.0F;
  std::uint32_t torrentPeerLimit = 0;
  bool torrentDht = true;
  bool torrentUpnp = true;
  bool torrentExtraTrackers = true;
  std::map<std::string, std::string> categoryDirs;  // lower-case category name -> folder
  bool virusScan = false;
  bool keepServerDate = false;
  bool showVideoButton = true;
  bool captureAllTypes = true;
  std::string proxyMode;
  std::string proxyUser;
  std::string proxyPass;  // clear text in memory
  std::string proxyBypass = "localhost 127.0.0.1";
  std::map<std::string, std::uint32_t> serverLimits;  // host -> connection cap
  bool quotaEnabled = false;
  std::uint64_t quotaMb = 2048;
  std::uint32_t quotaHours = 5;
  std::vector<SiteLogin> siteLogins;

  bool operator==(const Settings&) const = default;
};

// Passwords of settings.json sealed with the keyring's key while that key was not at hand yet (the
// keyring was still asking the user, or is locked). The settings hold them empty; each save writes
// these stored forms back unchanged until the key comes and opens them.
// The proxy and user a proxy password belongs to. An empty mode and "manual" mean the same, as
// blanks around the address change nothing.
struct ProxyLogin {
  std::string mode, proxy, user;

  [[nodiscard]] static ProxyLogin of(const Settings& settings);
  bool operator==(const ProxyLogin&) const = default;
};

struct WaitingPasswords {
  std::string proxyPass;  // the stored form, or empty
  // What the password was stored with: it is sent to that proxy as that user only.
  ProxyLogin proxyLogin;
  std::vector<SiteLogin> siteLogins;  // site and user as in the settings, the password's stored form

  [[nodiscard]] bool empty() const { return proxyPass.empty() && siteLogins.empty(); }
  // The stored form waiting for the proxy password of `settings` (the proxy and user it was
  // stored with), or null.
  [[nodiscard]] const std::string* proxy_password(const Settings& settings) const;
  // The stored form waiting for the login of `site` and `user`, or null.
  [[nodiscard]] const std::string* login(const std::string& site, const std::string& user) const;
};

// The JSON keys of Settings, in declared order.
inline constexpr std::array<std::string_view, 45> settings_keys = {
    "downloadDir",       "sortIntoCategories",   "maxParallel",      "connectionsPerDownload",
    "speedLimitKbps",    "clipboardWatch",       "startOnLogin",     "minimizeToTray",
    "theme",             "notifyOnComplete",     "autoRetry",        "captureExtensions",
    "excludedSites",     "seedAfterDownload",    "torrentListenPort", "schedule",
    "userAgent",         "onboardingDone",       "proxy",            "showAddPopup",
    "showCompletePopup", "loginSetupDone",       "onDuplicate",      "soundOnComplete",
    "soundOnFailed",     "torrentUploadLimitKbps", "torrentSeedRatio", "torrentPeerLimit",
    "torrentDht",        "torrentUpnp",          "torrentExtraTrackers", "categoryDirs",
    "virusScan",         "keepServerDate",       "showVideoButton",  "captureAllTypes",
    "proxyMode",         "proxyUser",            "proxyPass",        "proxyBypass",
    "serverLimits",      "quotaEnabled",         "quotaMb",          "quotaHours",
    "siteLogins"};

// The default list of captured file extensions (249 entries).
extern const std::string_view default_capture_extensions;
extern const std::string_view default_excluded_sites;
extern const std::string_view default_user_agent;

// Every default, with downloadDir worked out anew from the user's Downloads folder.
[[nodiscard]] Settings default_settings();

// The length in bytes of the character at byte `at` of `text` when it has the Unicode
// White_Space property, else 0.
[[nodiscard]] std::size_t white_space_length(std::string_view text, std::size_t at);

// `text` without the characters of the Unicode White_Space property at both ends.
[[nodiscard]] std::string_view strip_white_space(std::string_view text);

// Whether the settings command keeps a login: a site that is not blank, and neither site nor
// user holding a line break.
[[nodiscard]] bool is_valid_site_login(const SiteLogin& login);

// Reads the whole text of a settings file: an object, or an array of values in declared order;
// missing keys take their defaults. Protected passwords are opened with `secrets`; one that
// cannot be opened is left empty with a warning in the log, and the rest of the file is used.
// With `waiting`, one whose keyring key is still being fetched is left empty and its stored form
// put there instead (replacing what it held). The error carries the line and column at which the
// reading stopped.
[[nodiscard]] json::Result<Settings> deserialize_settings(std::string_view text, platform::SecretStore& secrets,
                                                          WaitingPasswords* waiting = nullptr);

// The loader's entry: as deserialize_settings, with the passwords' key looked up for the data
// folder `data_folder`. On failure returns nothing and puts the error text in `error`.
[[nodiscard]] std::optional<Settings> parse_settings_json(std::string_view text, std::string& error,
                                                          const std::filesystem::path& data_folder,
                                                          WaitingPasswords* waiting = nullptr);

// As above for the current user's own data folder.
[[nodiscard]] std::optional<Settings> parse_settings_json(std::string_view text, std::string& error);

}  // namespace velloran
