/*
 * Turns a Settings record into JSON and seals its passwords for the disk. One routine,
 * write_settings, lays down the members for both outputs: compact with the values as they are, or
 * pretty with a finite seed ratio for the file. It writes passwords just as the record holds them,
 * so a save has to run protect_passwords first, on a copy, and pass that copy to
 * settings_file_text. The sealing step also reports whether a password was held back for the
 * keyring.
 */
#include "settings/settings_writer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "json/writer.h"
#include "log/log.h"
#include "platform/secret_store.h"

namespace velloran {
namespace {

// The shortest decimal that reads back as the same single-precision value. Going through that
// text, not the float's double widening, keeps 0.1 from becoming 0.10000000149011612; the
// JSON writer then keeps a ".0" on whole values.
double shortest_widening(float value) {
  // The buffer is ample: a long case such as -1.1754944e-38 takes 14 characters. If the conversion
  // failed all the same, wide would keep the plain widening.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double wide = value;
  if (ec == std::errc()) std::from_chars(buffer, end, wide);
  return wide;
}

// Members go out in the order of the reader's case numbers, under names spelled here by hand that
// have to match the keys the reader looks up. file_form affects nothing but a ratio that is not
// finite.
void write_settings(json::Writer& w, const Settings& s, bool file_form) {
  w.begin_object();
  const auto text = [&](std::string_view key, const std::string& value) {
    w.key(key);
    w.string(value);
  };
  const auto flag = [&](std::string_view key, bool value) {
    w.key(key);
    w.boolean(value);
  };
  // Narrower unsigned members, such as the 16-bit port, widen to 64 bits without loss, so one
  // helper serves them all.
  const auto number = [&](std::string_view key, std::uint64_t value) {
    w.key(key);
    w.u64(value);
  };
  text("downloadDir", s.downloadDir);
  flag("sortIntoCategories", s.sortIntoCategories);
  number("maxParallel", s.maxParallel);
  number("connectionsPerDownload", s.connectionsPerDownload);
  number("speedLimitKbps", s.speedLimitKbps);
  flag("clipboardWatch", s.clipboardWatch);
  flag("startOnLogin", s.startOnLogin);
  flag("minimizeToTray", s.minimizeToTray);
  text("theme", s.theme);
  flag("notifyOnComplete", s.notifyOnComplete);
  number("autoRetry", s.autoRetry);
  text("captureExtensions", s.captureExtensions);
  text("excludedSites", s.excludedSites);
  flag("seedAfterDownload", s.seedAfterDownload);
  number("torrentListenPort", s.torrentListenPort);
  w.key("schedule");
  // All five keys are written even at their defaults, because read_schedule rejects an object that
  // lacks one.
  w.begin_object();
  flag("enabled", s.schedule.enabled);
  number("startMinute", s.schedule.startMinute);
  number("stopMinute", s.schedule.stopMinute);
  w.key("days");
  w.begin_array();
  for (auto day : s.schedule.days) w.u64(day);
  w.end_array();
  text("whenDone", s.schedule.whenDone);
  w.end_object();
  text("userAgent", s.userAgent);
  flag("onboardingDone", s.onboardingDone);
  text("proxy", s.proxy);
  flag("showAddPopup", s.showAddPopup);
  flag("showCompletePopup", s.showCompletePopup);
  flag("loginSetupDone", s.loginSetupDone);
  text("onDuplicate", s.onDuplicate);
  flag("soundOnComplete", s.soundOnComplete);
  flag("soundOnFailed", s.soundOnFailed);
  number("torrentUploadLimitKbps", s.torrentUploadLimitKbps);
  w.key("torrentSeedRatio");
  float ratio = s.torrentSeedRatio;
  // JSON has no NaN or infinity. In the file NaN becomes 0 and an infinity the largest finite
  // value of its sign, the same limits read_f32 applies to text.
  if (file_form && std::isnan(ratio)) ratio = 0.0F;
  if (file_form && std::isinf(ratio)) ratio = ratio > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  w.f64(shortest_widening(ratio));
  number("torrentPeerLimit", s.torrentPeerLimit);
  flag("torrentDht", s.torrentDht);
  flag("torrentUpnp", s.torrentUpnp);
  flag("torrentExtraTrackers", s.torrentExtraTrackers);
  w.key("categoryDirs");
  w.begin_object();
  // The map is walked in key order, so equal maps give equal text.
  for (const auto& [category, folder] : s.categoryDirs) text(category, folder);
  w.end_object();
  flag("virusScan", s.virusScan);
  flag("keepServerDate", s.keepServerDate);
  flag("showVideoButton", s.showVideoButton);
  flag("captureAllTypes", s.captureAllTypes);
  text("proxyMode", s.proxyMode);
  text("proxyUser", s.proxyUser);
  text("proxyPass", s.proxyPass);
  text("proxyBypass", s.proxyBypass);
  w.key("serverLimits");
  w.begin_object();
  for (const auto& [host, cap] : s.serverLimits) number(host, cap);
  w.end_object();
  flag("quotaEnabled", s.quotaEnabled);
  number("quotaMb", s.quotaMb);
  number("quotaHours", s.quotaHours);
  w.key("siteLogins");
  w.begin_array();
  for (const auto& login : s.siteLogins) {
    w.begin_object();
    text("site", login.site);
    text("user", login.user);
    text("password", login.password);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Keeps a fallback from carrying clear text into the new file: an older value that is not in
// protected form counts as empty.
std::string protected_or_empty(const std::string& stored) {
  return platform::SecretStore::is_protected(stored) ? stored : std::string();
}

}  // namespace

// Nothing is sealed on this path, so a clear password in the record comes out clear.
std::string serialize_settings(const Settings& settings) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Writer::Style::Compact);
  write_settings(w, settings, false);
  return out;
}

std::string settings_file_text(const Settings& protected_copy) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Writer::Style::Pretty);
  write_settings(w, protected_copy, true);
  return out;
}

// Works in place, so it must not be given the settings in use. True means that at least one
// password waits for the keyring's key; one that fails for another reason is logged and does not
// count.
bool protect_passwords(Settings& copy, platform::SecretStore& secrets,
                       const std::function<std::optional<Settings>()>& current_file, PasswordSealing sealing) {
  // The outer optional tells whether the file was asked for, the inner one whether it gave
  // settings. A failed read is thus remembered too, and several passwords that cannot be sealed
  // cost one read at most.
  std::optional<std::optional<Settings>> current;
  const auto previous = [&]() -> const std::optional<Settings>& {
    if (!current) current = current_file ? current_file() : std::nullopt;
    return *current;
  };
  auto logger = log::get("velloran_lib::settings");
  bool held_back = false;
  const auto protect = [&](std::string& password, std::string_view whose, const std::string* waiting_form,
                           const auto& find_previous) {
    // An empty password may be one that is still waiting to be opened. Its sealed form is put back
    // so that the save does not erase it; without such a form, empty means there is no password.
    if (password.empty()) {
      if (waiting_form) password = *waiting_form;
      return;
    }
    std::string error;
    bool waiting = false;
    if (auto sealed = secrets.protect(password, error, &waiting, sealing.while_fetching)) {
      password = std::move(*sealed);
      return;
    }
    // The clear text is overwritten whatever the reason for the failure. A waiting form comes
    // first, and find_previous, which may read the file, runs only without one.
    password = waiting_form ? *waiting_form : find_previous();
    const char* kept = password.empty() ? "it empty" : "its previous protected value";
    if (waiting) {
      held_back = true;
      logger->info("{} waits for the keyring; settings.json keeps {} until then", whose, kept);
    } else {
      logger->error("{} cannot be protected ({}); settings.json keeps {}", whose, error, kept);
    }
  };
  const WaitingPasswords* waiting = sealing.waiting;
  protect(copy.proxyPass, "the proxy password", waiting ? waiting->proxy_password(copy) : nullptr,
          [&] {
            const auto& old = previous();
            // The old password belongs to one mode, proxy and user; if any of them changed it is
            // dropped, not paired with a different proxy. ProxyLogin::of reads an empty mode as
            // manual, so those two compare equal.
            const bool same_proxy = old && ProxyLogin::of(*old) == ProxyLogin::of(copy);
            return same_proxy ? protected_or_empty(old->proxyPass) : std::string();
          });
  for (auto& login : copy.siteLogins) {
    protect(login.password, "the password of the login for " + login.site,
            waiting ? waiting->login(login.site, login.user) : nullptr, [&] {
              if (previous()) {
                for (const auto& old : previous()->siteLogins) {
                  // The first entry with the same site and user decides. If its password is in
                  // clear text the result is empty, and later entries are not tried.
                  if (old.site == login.site && old.user == login.user) return protected_or_empty(old.password);
                }
              }
              return std::string();
            });
  }
  return held_back;
}

}  // namespace velloran
