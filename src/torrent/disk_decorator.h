// A disk I/O that passes every call on to another. Private to the torrent module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/disk_decorator.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/disk_interface.hpp>

namespace velloran::torrent {

// The base of each layer over the engine's disk I/O: a layer overrides what it changes, and
// everything else goes on to `inner` unchanged. The engine's storage of a torrent is owned here
// (its holder) until the engine lets the torrent go.
class DiskDecorator : public lt::disk_interface {
 public:
  // `inner` must not be null: the calls below use it without a test.
  explicit DiskDecorator(std::unique_ptr<lt::disk_interface> inner) : inner(std::move(inner)) {}

  // Keeps the inner disk's holder and gives the engine one with the same index that points at this
  // layer. When the engine drops its holder, the call comes to remove_torrent here, and stacked
  // layers thus agree on one index for a storage.
  lt::storage_holder new_torrent(const lt::storage_params& p, const std::shared_ptr<void>& torrent) override {
    auto holder = inner->new_torrent(p, torrent);
    // Read before the move, after which `holder` no longer stands for the storage.
    const lt::storage_index_t index = holder;
    holders[index] = std::move(holder);
    return lt::storage_holder(index, *this);
  }
  // Erasing the entry destroys the inner holder, and that calls remove_torrent on `inner`; a
  // direct call here would remove the storage twice. A layer that overrides this must still call
  // it, or the inner storage stays until the layer itself ends.
  void remove_torrent(lt::storage_index_t index) override { holders.erase(index); }
  void async_read(lt::storage_index_t storage, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags) override {
    // The index needs no translation, since new_torrent hands out the inner one. The handler goes
    // along as it is, so the result does not come back through this layer; a layer that wants to
    // see it must wrap the handler.
    inner->async_read(storage, r, std::move(handler), flags);
  }
  bool async_write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    // The result has to reach the engine: true tells it to hold back further writes until the
    // observer `o` is notified. A layer that answers by itself takes on both halves of that.
    return inner->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> handler) override {
    // `v2` is a view of the caller's memory that the disk fills with block hashes, so a layer that
    // puts the call off must not let that memory end first.
    inner->async_hash(storage, piece, v2, flags, std::move(handler));
  }
  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> handler) override {
    inner->async_hash2(storage, piece, offset, flags, std::move(handler));
  }
  void async_move_storage(lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler) override {
    inner->async_move_storage(storage, std::move(p), flags, std::move(handler));
  }
  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    inner->async_release_files(storage, std::move(handler));
  }
  void async_check_files(lt::storage_index_t storage, const lt::add_torrent_params* resume,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    // `resume` is a plain pointer, passed on without a copy and not owned here.
    inner->async_check_files(storage, resume, std::move(links), std::move(handler));
  }
  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    // Stopping does not end the storage: its entry in `holders` stays until remove_torrent.
    inner->async_stop_torrent(storage, std::move(handler));
  }
  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler) override {
    inner->async_rename_file(storage, index, std::move(name), std::move(handler));
  }
  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override {
    // Deletes files only; the holder stays here too.
    inner->async_delete_files(storage, options, std::move(handler));
  }
  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler)
      override {
    inner->async_set_file_priority(storage, std::move(prio), std::move(handler));
  }
  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    inner->async_clear_piece(storage, index, std::move(handler));
  }
  void update_stats_counters(lt::counters& c) const override { inner->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner->get_status(storage);
  }
  // Leaves `holders` alone, as the engine may still drop its own holders after this.
  void abort(bool wait) override { inner->abort(wait); }
  // The engine calls this after a batch of the async calls above. A layer that swallows it may
  // leave queued jobs waiting.
  void submit_jobs() override { inner->submit_jobs(); }
  void settings_updated() override { inner->settings_updated(); }

 protected:
  // Open to the layers, so that an override can do its own part and then pass the call on.
  std::unique_ptr<lt::disk_interface> inner;

 private:
  std::map<lt::storage_index_t, lt::storage_holder> holders;  // ends before `inner`, which it calls
};

}  // namespace velloran::torrent
