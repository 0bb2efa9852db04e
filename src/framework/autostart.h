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

[[nodiscard]] bool start_on_login_enabled(const std::filesystem::path& entry_path = autostart_entry_path());

}  // namespace velloran::framework
