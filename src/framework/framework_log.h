// The log the framework's sources write to.
#pragma once

#include "log/log.h"

namespace velloran::framework_log {

inline auto logger() { return log::get("velloran_lib::framework"); }

}  // namespace velloran::framework_log
