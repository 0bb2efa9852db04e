// The log the torrent's sources write to.
#pragma once

#include "log/log.h"

namespace velloran::torrent_log {

inline auto logger() { return log::get("velloran_lib::torrent"); }

}  // namespace velloran::torrent_log
