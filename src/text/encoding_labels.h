// The names browsers give character encodings ("latin1", "utf8", "sjis", ...), mapped to
// the one encoding each stands for.
#pragma once

#include <optional>
#include <string_view>

namespace velloran::text {

// The canonical encoding name ("windows-1252", "UTF-8", ...) for a label such as a
// Content-Type charset. Case and surrounding whitespace do not matter; unknown labels give
// nullopt.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace velloran::text
