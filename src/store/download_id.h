// Download identifiers: the form new records get, the forms a stored record may hold, and the
// one way to name a path after an identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// A new random identifier: a version-4 UUID in lower case, 8-4-4-4-12.
[[nodiscard]] std::string new_download_id();

// True for 32 lower-case hexadecimal digits or the 36-character 8-4-4-4-12 lower-case form.
// Anything else (empty, "..", a path, upper case) is refused: identifiers name files and folders.
[[nodiscard]] bool is_valid_download_id(std::string_view id);

// `parent` / `id`, or nothing when `id` is not a valid identifier.
[[nodiscard]] std::optional<std::filesystem::path> path_for_id(const std::filesystem::path& parent,
                                                               std::string_view id);

}  // namespace velloran
