// Reading and replacing the settings, and applying a new record at once: the speed limit, a
// fresh HTTP client, the queue and the start-on-login entry.
#include "commands/bodies.h"
#include "commands/settings_rules.h"
#include "manager/manager.h"
#include "manager/operations.h"
#include "settings/settings_command.h"
#include "settings/settings_store.h"
#include "settings/settings_writer.h"

namespace velloran::commands {

Outcome get_settings(Context& c) {
  const Settings copy = *c.m->store->settings.read();
  return Outcome::value(serialize_settings(copy));
}

Outcome set_settings(Context& c) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(c.call.payload)) {
    (void)c.args().value("settings");  // reports the bytes payload
  }
  auto read = settings_from_value(std::get<nlohmann::json>(c.call.payload));
  if (!read) return Outcome::failure(read.error().message);
  Settings next = std::move(read.value());
  if (auto refused = normalize_settings(next)) return Outcome::failure(*refused);

  Manager& m = *c.m;
  const bool was_on_login = m.store->settings.read()->startOnLogin;
  *m.store->settings.write() = next;
  save_settings(*m.store);
  const Settings now = *m.store->settings.read();

  m.limiter->set_rate(now.speedLimitKbps);
  apply_network_settings(m);
  start_queued(m);
  if (now.startOnLogin != was_on_login) c.desktop().set_start_on_login(now.startOnLogin);
  return Outcome::value(serialize_settings(now));
}

Outcome suppress_complete_popup(Context& c) {
  c.m->store->settings.write()->showCompletePopup = false;
  save_settings(*c.m->store);
  return Outcome::null();
}

}  // namespace velloran::commands
