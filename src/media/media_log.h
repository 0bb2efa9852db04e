// The log the media's sources write to.
#pragma once

#include "log/log.h"

namespace velloran::media_log {

inline auto logger() { return log::get("velloran_lib::media"); }

}  // namespace velloran::media_log
