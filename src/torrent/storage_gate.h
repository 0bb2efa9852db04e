// The gate between a torrent's storage and its first look at the disk. Private to the torrent
// module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/storage_gate.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <memory>
#include <mutex>
#include <set>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace velloran::torrent {

// Holds back the first look of a torrent's storage at the disk until the program lets it go.
// That look (the engine's check of its files) is where the engine lays a torrent out: it makes
// the empty files and the links under the torrent's own names. A magnet or a preview learns its
// names only with the metadata, and the engine begins at once, before the program has checked
// those names and put its cleaned ones in place; held here, the storage makes nothing until
// then, and a preview or a refused torrent makes nothing at all. Torrents are told apart by the
// engine's own object (held by ownership, so a new torrent at a freed address is never taken for
// an old one). The storage's every other call goes on to the layer below (piece_disk.h), and
// from there to the engine's own disk I/O.
class StorageGate : public std::enable_shared_from_this<StorageGate> {
 public:
  // Both on our threads. A torrent is held before it can reach a peer (added paused).
  void hold(const lt::torrent_handle& h) {
    const std::weak_ptr<void> torrent = std::shared_ptr<void>(h.native_handle());
    std::lock_guard lock(mutex);
    std::erase_if(held, [](const std::weak_ptr<void>& t) { return t.expired(); });
    held.insert(torrent);
  }
  // Its cleaned names and selection have been asked of the engine first: the engine's thread
  // runs them in order, so the storage's check, posted after them, comes after them.
  void release(const lt::torrent_handle& h);

  class Disk;
  std::unique_ptr<lt::disk_interface> make_disk(lt::io_context& ios, const lt::settings_interface& settings,
                                                lt::counters& counters);

 private:
  bool is_held(const std::weak_ptr<void>& torrent) {
    std::lock_guard lock(mutex);
    return held.contains(torrent);
  }

  std::mutex mutex;
  std::set<std::weak_ptr<void>, std::owner_less<>> held;
  Disk* disk = nullptr;  // while the session's disk I/O exists
  lt::io_context* context = nullptr;
};

}  // namespace velloran::torrent
