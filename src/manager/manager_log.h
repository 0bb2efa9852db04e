// The log the manager's sources write to.
#pragma once

#include "log/log.h"

namespace velloran::manager_log {

inline auto logger() { return log::get("velloran_lib::manager"); }

}  // namespace velloran::manager_log
