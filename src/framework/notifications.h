// Desktop notifications and event sounds. Failures are logged and never reach the caller.
#pragma once

#include <string>
#include <string_view>

namespace velloran::framework {

// Shows a notification; the body is shown as written (markup in it is escaped). Any thread.
// False when no notification server took it.
bool show_notification(const std::string& title, const std::string& body);

// Plays the sound theme's sound for a system sound alias ("SystemAsterisk", "SystemHand");
// nothing for an alias without a sound. Asynchronous; any thread.
void play_alias_sound(std::string_view alias);

}  // namespace velloran::framework
