// Where this program's file lies on disk now: the path the browsers' manifests name and the host
// starts the application from.
#pragma once

#include <filesystem>
#include <optional>

namespace velloran::native_host {

// The program file that `exe_link` (a process's /proc exe link; by default our own) runs. When
// that file was replaced while the process runs (a package upgrade), the kernel names the
// running copy "<path> (deleted)"; the program now at <path> is the one meant. Nothing when no
// executable file is at the path any more, so a path that does not exist is never handed on.
[[nodiscard]] std::optional<std::filesystem::path> program_file(const std::filesystem::path& exe_link = "/proc/self/exe");

}  // namespace velloran::native_host
