// The disk I/O layer that sends blocks through the whole-piece writer. Private to the torrent
// module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/piece_disk.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <memory>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/settings_pack.hpp>

namespace velloran::torrent {

// Over `inner` (the engine's own disk I/O): blocks of the pieces WholePieces takes are held and
// written there; every request that reads or changes what it may hold (a read, a hash, clearing
// a piece, and every request on a whole torrent) first waits until that is on disk, and only a
// request on a piece with nothing held goes on at once. Calls and handlers on the engine's
// network thread (`ios`).
std::unique_ptr<lt::disk_interface> make_piece_disk(std::unique_ptr<lt::disk_interface> inner, lt::io_context& ios,
                                                    const lt::settings_interface& settings);

}  // namespace velloran::torrent
