// Small text rules of the desktop services: notification markup and sound names.
#pragma once

#include <string>
#include <string_view>

namespace velloran::framework {

// Notification servers read the body as markup; escape it so that a file name like
// "a<b>&c" shows as written.
[[nodiscard]] std::string escape_markup(std::string_view text);

// A notification's title or body with every bidirectional embedding, override and isolate
// control (U+202A-U+202E, U+2066-U+2069) replaced by "_", as file names have them: a page's
// title holding U+202E would otherwise show the rest of the text reversed.
[[nodiscard]] std::string without_bidi_controls(std::string_view text);

// The sound theme's event name for a system sound alias ("SystemAsterisk", "SystemHand", ...),
// or "" when the alias has no sound.
[[nodiscard]] std::string_view sound_event_for_alias(std::string_view alias);

}  // namespace velloran::framework
