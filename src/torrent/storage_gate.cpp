/*
 * Parks a storage's first file check until the program releases its torrent. The set of held
 * torrents is guarded by the gate's mutex; the disk layer, on the engine's thread, asks it whether
 * a check goes down or waits in the layer's own map. A release leaves the set first, then posts to
 * the engine's thread, where the waiting check is handed on. The disk shares ownership of the
 * gate, which only points back, so no cycle forms.
 */
#include "torrent/storage_gate.h"

#include "torrent/disk_decorator.h"
#include "torrent/piece_disk.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/session.hpp>

#include <boost/asio/post.hpp>

namespace velloran::torrent {

class StorageGate::Disk final : public DiskDecorator {
 public:
  Disk(std::shared_ptr<StorageGate> gate, std::unique_ptr<lt::disk_interface> inner)
      : DiskDecorator(std::move(inner)), gate(std::move(gate)) {}
  ~Disk() override {
    // Under the lock, a posted release either finishes with this disk first or finds null, never a
    // half-destroyed object.
    std::lock_guard lock(gate->mutex);
    gate->disk = nullptr;
  }

  // On the engine's thread, under the gate's lock.
  void let_through(const std::weak_ptr<void>& torrent) {
    bool any = false;
    for (auto& [index, storage] : storages) {
      // Neither owner ordered before the other means the same torrent object, a test that still
      // works once that object has expired.
      if (!storage.check || storage.torrent.owner_before(torrent) || torrent.owner_before(storage.torrent)) continue;
      auto check = std::move(*storage.check);
      storage.check.reset();
      // Goes straight to the layer below: the gate's lock is held here, and this class's own
      // async_check_files would take it again through is_held and deadlock.
      inner->async_check_files(index, check.resume, std::move(check.links), std::move(check.handler));
      any = true;
    }
    // The engine's own submit may have passed while the check was parked, so the job queued now
    // needs another.
    if (any) inner->submit_jobs();
  }

  lt::storage_holder new_torrent(const lt::storage_params& p, const std::shared_ptr<void>& torrent) override {
    auto holder = DiskDecorator::new_torrent(p, torrent);
    auto& storage = storages[holder];
    storage.torrent = torrent;
    storage.check.reset();
    return holder;
  }
  void remove_torrent(lt::storage_index_t index) override {
    // The engine's storage goes first, then a held check, whose handler may own the last
    // reference to the torrent, whose end comes back here and finds nothing.
    auto node = storages.extract(index);
    DiskDecorator::remove_torrent(index);
  }
  void async_check_files(lt::storage_index_t index, const lt::add_torrent_params* resume,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    // A release racing with this is not lost: after its erase the check passes here, and before it
    // the check is stored ahead of the posted let_through, which runs on this same thread.
    if (const auto it = storages.find(index); it != storages.end() && gate->is_held(it->second.torrent)) {
      it->second.check = HeldCheck{resume, std::move(links), std::move(handler)};
      return;
    }
    inner->async_check_files(index, resume, std::move(links), std::move(handler));
  }
  void abort(bool wait) override {
    // A check's handler may own the last reference to its torrent, whose end comes back here.
    std::vector<HeldCheck> dropped;
    for (auto& [index, storage] : storages)
      if (storage.check) {
        dropped.push_back(std::move(*storage.check));
        storage.check.reset();
      }
    inner->abort(wait);
    dropped.clear();
  }

 private:
  struct HeldCheck {
    const lt::add_torrent_params* resume = nullptr;
    lt::aux::vector<std::string, lt::file_index_t> links;
    std::function<void(lt::status_t, const lt::storage_error&)> handler;
  };
  struct Storage {
    std::weak_ptr<void> torrent;
    std::optional<HeldCheck> check;
  };
  std::shared_ptr<StorageGate> gate;
  std::map<lt::storage_index_t, Storage> storages;
};

void StorageGate::release(const lt::torrent_handle& h) {
  const std::weak_ptr<void> torrent = std::shared_ptr<void>(h.native_handle());
  std::lock_guard lock(mutex);
  held.erase(torrent);
  // Without a disk nothing is parked, and having left the set is enough for a later check to pass.
  if (!disk) return;
  boost::asio::post(*context, [self = shared_from_this(), torrent] {
    std::lock_guard lock(self->mutex);
    if (self->disk) self->disk->let_through(torrent);
  });
}

std::unique_ptr<lt::disk_interface> StorageGate::make_disk(lt::io_context& ios, const lt::settings_interface& settings,
                                                           lt::counters& counters) {
  auto made = std::make_unique<Disk>(
      shared_from_this(), make_piece_disk(lt::default_disk_io_constructor(ios, settings, counters), ios, settings));
  std::lock_guard lock(mutex);
  disk = made.get();
  context = &ios;
  return made;
}

}  // namespace velloran::torrent
