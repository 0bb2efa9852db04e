// When the daily window of the "scheduled" queue is open, and which file extensions the
// captured-file-type list names.
#pragma once

#include <chrono>
#include <string_view>

#include "settings/settings.h"

namespace velloran {

// Whether the window is open on `weekday` (0 Sunday .. 6 Saturday) at `minute` of the day
// (hour x 60 + minute). A window whose start lies after its stop runs across midnight and
// belongs to the weekday it starts on; equal start and stop never open.
[[nodiscard]] bool schedule_window_open(const Schedule& schedule, unsigned weekday, unsigned minute);

// The same for the present local time.
[[nodiscard]] bool schedule_window_open_now(const Schedule& schedule);

// Whether `extension` (without its dot) is named by `list`: entries separated by Unicode white
// space, compared with ASCII letters in upper case; an entry ending in "*" names every extension
// that begins with the rest. An empty extension is never named.
[[nodiscard]] bool capture_list_names(std::string_view list, std::string_view extension);

}  // namespace velloran
