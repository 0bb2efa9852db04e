// Start on login: an XDG autostart entry that launches this program with "--background".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velloran::framework {

// The desktop entry text for the program at `program_path`.
[[nodiscard]] std::string autostart_entry_text(std::string_view program_path);

// $XDG_CONFIG_HOME/autostart/velloran.desktop (~/.config when unset or not absolute).
[[nodiscard]] std::filesystem::path autostart_entry_path();

// Writes or removes the entry. Returns false with `error` set when that failed.
bool set_start_on_login(bool enabled, std::string_view program_path, std::string& error,
                        const std::filesystem::path& entry_path = autostart_entry_path());

// An entry that an older version wrote without TryExec keeps starting a program that is gone
// once the program is removed. When the entry at `entry_path` has no TryExec and its Exec names
// `program_path`, a TryExec naming the program is added before its Exec line; every other line
// stays as it is (the session may have switched the entry off there). True when the entry was
// rewritten; false with `error` empty when it needed nothing or is not ours, with `error` set
// when the rewrite failed.
bool add_missing_try_exec(std::string_view program_path, std::string& error,
                          const std::filesystem::path& entry_path = autostart_entry_path());

[[nodiscard]] bool start_on_login_enabled(const std::filesystem::path& entry_path = autostart_entry_path());

}  // namespace velloran::framework
