// Starting a child that ends with this process: the child runs under a shell that, beside it in
// its process group, waits for this process's lifeline pipe to hang up and then kills the group.
#pragma once

#ifndef VELLORAN_PLATFORM_CHILD_PROCESS_INTERNAL
#error "child_guard.h is internal to the child process runner"
#endif

#include <string>
#include <vector>

namespace velloran::platform::detail {

// The descriptor the guard reads: the read end of this process's lifeline, whose write end only
// this process holds (both close-on-exec, above the standard streams). -1 with errno set when it
// cannot be made.
[[nodiscard]] int lifeline_read_end();

// The descriptor number the guard finds the lifeline under in the child.
inline constexpr int kLifelineFd = 3;

// The program and arguments that run `program` with `args` under the guard.
[[nodiscard]] std::vector<std::string> guarded_argv(const std::string& program, const std::vector<std::string>& args);

}  // namespace velloran::platform::detail
