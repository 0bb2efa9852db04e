// The engine's session settings for one start, made from the program's options. Private to
// the torrent module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/session_settings.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <libtorrent/ip_filter.hpp>
#include <libtorrent/settings_pack.hpp>

#include "torrent/types.h"

namespace velloran::torrent {

// Sets this start's options over `s` (which may hold the saved session's settings).
void apply_session_settings(lt::settings_pack& s, const SessionOptions& options, const TorrentTimes& times);

// The proxy and what hangs on it (DHT, which only a SOCKS5 proxy carries), over `s`; also for a
// running session whose proxy changed.
void apply_proxy_settings(lt::settings_pack& s, const SessionOptions& options);

// Loopback and LAN peers are in the engine's "local" class, which no rate limit applies to;
// every peer goes to the global class so that the user's limits hold for all of them.
lt::ip_filter peer_class_filter();

}  // namespace velloran::torrent
