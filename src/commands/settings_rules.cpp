/*
 * Repairs a settings record in place and refuses what it cannot repair. Numbers out of range are
 * clamped, wrapped or reset and unknown choices get a default, while a download folder that is not
 * absolute or an unusable proxy address ends the work with a sentence for the user. Repairs made
 * before a refusal stay in the record, so a refused record is to be dropped, as set_settings does.
 */
#include "commands/settings_rules.h"

#include <algorithm>
#include <cmath>

#include "manager/operations.h"
#include "settings/proxy_credentials.h"
#include "strings/white_space.h"
#include "url/url.h"

namespace velloran::commands {
namespace {

bool has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool client_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
         scheme == "socks5h";
}

bool with_http_prefix(std::string_view text) {
  const auto url = Url::parse("http://" + std::string(text));
  return url && !url->hostname().empty();
}

}  // namespace

bool usable_proxy_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!has_scheme(trimmed)) return with_http_prefix(text);
  const auto url = Url::parse(text);
  if (!url) return false;
  // "proxybox:8080" reads as the scheme "proxybox" with a path: it is a host and a port.
  if (url->hostname().empty()) return with_http_prefix(text);
  return client_scheme(url->scheme());
}

std::optional<std::string> normalize_settings(Settings& s) {
  if (!require_absolute_dir(s.downloadDir)) return std::string(kNeedAbsoluteDir);
  s.connectionsPerDownload = std::clamp<std::uint32_t>(s.connectionsPerDownload, 1, 32);
  s.maxParallel = std::clamp<std::uint32_t>(s.maxParallel, 1, 16);
  s.autoRetry = std::min<std::uint32_t>(s.autoRetry, 20);
  // Minutes wrap around the day instead of being clamped: 1440 becomes 0 and 1500 becomes 60.
  s.schedule.startMinute %= 1440;
  s.schedule.stopMinute %= 1440;
  std::erase_if(s.schedule.days, [](std::uint8_t d) { return d > 6; });
  if (s.schedule.whenDone != "none" && s.schedule.whenDone != "sleep" && s.schedule.whenDone != "shutdown") {
    s.schedule.whenDone = "none";
  }
  if (s.theme != "dark" && s.theme != "light" && s.theme != "system") s.theme = "system";
  // Credentials typed into the address go to the fields whose password is kept protected.
  (void)move_proxy_credentials(s);
  if (!s.proxy.empty() && !usable_proxy_text(s.proxy)) return std::string(kBadProxy);
  if (s.onDuplicate != "copy" && s.onDuplicate != "skip") s.onDuplicate = "copy";
  // NaN would pass through the clamp unchanged, as its comparisons are all false. Infinity becomes
  // 0 here, not 100.
  if (!std::isfinite(s.torrentSeedRatio)) s.torrentSeedRatio = 0.0F;
  s.torrentSeedRatio = std::clamp(s.torrentSeedRatio, 0.0F, 100.0F);
  s.torrentPeerLimit = std::min<std::uint32_t>(s.torrentPeerLimit, 500);
  // An unknown mode is derived from the address, so this comes after the credentials have been
  // moved out of it.
  if (s.proxyMode != "system" && s.proxyMode != "manual" && s.proxyMode != "off") {
    s.proxyMode = trim_white_space(s.proxy).empty() ? "off" : "manual";
  }
  s.quotaHours = std::clamp<std::uint32_t>(s.quotaHours, 1, 720);
  s.quotaMb = std::max<std::uint64_t>(s.quotaMb, 1);
  // A limit outside 1 to 32 is dropped with its entry, not clamped.
  std::erase_if(s.serverLimits, [](const auto& entry) {
    return trim_white_space(entry.first).empty() || entry.second < 1 || entry.second > 32;
  });
  std::erase_if(s.siteLogins, [](const SiteLogin& login) { return !is_valid_site_login(login); });
  // A line break would end the User-Agent header early and start another one.
  if (trim_white_space(s.userAgent).empty() || s.userAgent.find_first_of("\r\n") != std::string::npos) {
    s.userAgent = std::string(default_user_agent);
  }
  return std::nullopt;
}

}  // namespace velloran::commands
