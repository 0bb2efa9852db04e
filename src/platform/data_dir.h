// The program's data folder: $XDG_DATA_HOME/Velloran, else ~/.local/share/Velloran. Never a
// shared temporary folder: downloads.json and settings.json hold cookies and logins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velloran::platform {

inline constexpr const char* kAppFolderName = "Velloran";

// The inputs of the choice, apart so tests can give their own.
struct DataDirInputs {
  std::optional<std::string> xdg_data_home;  // $XDG_DATA_HOME
  std::optional<std::string> home;           // $HOME
  std::optional<std::string> passwd_home;    // home folder from the password database
};

// Reads the environment and the password database.
[[nodiscard]] DataDirInputs current_data_dir_inputs();

// The data folder for these inputs, or nothing when no absolute home can be found. Relative
// values are ignored, as the XDG base-directory rules ask.
[[nodiscard]] std::optional<std::filesystem::path> resolve_data_dir(const DataDirInputs& inputs);

// Finds the data folder and creates it (missing parents too) with mode 0700. On failure
// returns nothing and puts a sentence in `error`.
[[nodiscard]] std::optional<std::filesystem::path> ensure_data_dir(std::string& error);

}  // namespace velloran::platform
