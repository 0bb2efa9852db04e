// Whether the engine can be started at all. The engine runs behind a small shell of ours (the
// guard, platform/child_guard.cpp), which would turn a start that failed into an exit code and a
// line of its own, and which runs a file without a "#!" line as a shell script: both are judged
// here, so that such an engine is told as one that could not start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace velloran::media {

inline constexpr std::string_view kCouldNotStartEngine = "Could not start the video engine: ";

// Why the system would refuse to start `engine` as a program ("Exec format error", a missing
// interpreter, ...); none when it would start it. An interpreter named through "env" is looked up
// on PATH, which the engine inherits, as env does.
[[nodiscard]] std::optional<std::string> engine_start_problem(const std::filesystem::path& engine);

// The guard's shell could not replace itself with `engine`: its exec failed, it wrote
// "<name>: <line>: exec: <engine>: <reason>" and exited 126 or 127. The reason in the system's
// words; none when the engine itself ran (whatever it then said).
[[nodiscard]] std::optional<std::string> guard_exec_failure(const platform::ChildResult& result,
                                                            std::string_view stderr_text,
                                                            const std::filesystem::path& engine);

}  // namespace velloran::media
