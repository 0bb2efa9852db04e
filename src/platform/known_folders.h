// The user's well-known folders (home, Downloads) as the desktop names them, looked up anew at
// each call so a change of the user's folder settings is seen without a restart.
#pragma once

#include <filesystem>
#include <string>

namespace velloran::platform {

// $HOME when it is an absolute path, else the home folder of the user's account entry, else "/".
[[nodiscard]] std::filesystem::path home_folder();

// The XDG DOWNLOAD user folder from user-dirs.dirs ($XDG_CONFIG_HOME, else ~/.config), else
// the home folder joined with "Downloads". Always absolute.
[[nodiscard]] std::filesystem::path downloads_folder();

// A path as UTF-8 text, each byte sequence that is not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_to_text(const std::filesystem::path& path);

}  // namespace velloran::platform
