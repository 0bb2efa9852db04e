/*
 * Puts the whole-piece writer in front of the engine's disk I/O and keeps the two in step. A
 * written block is offered to WholePieces first and reaches `inner` only when refused; a hash may
 * be answered there too. Other requests on a piece pass through on_piece and those on a storage
 * through on_storage, which forward to `inner` once the held data is out. A storage request is
 * bracketed by begin and end on the shared `pieces`, so its handler has to be wrapped by `ended`.
 */
#include "torrent/piece_disk.h"

#include "torrent/disk_decorator.h"
#include "torrent/whole_pieces.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace velloran::torrent {
namespace {

// Takes no lock of its own: it relies on calls and handlers all coming on the engine's network
// thread. What it does not override keeps DiskDecorator's behaviour.
class PieceDisk final : public DiskDecorator {
 private:
  // Runs `forward` once nothing of the piece is held or being written here: at once when that is
  // so already (a read of a piece we have, most often), else later, and then the engine's disk
  // I/O is told to run what `forward` gave it.
  template <class Forward>
  void on_piece(lt::storage_index_t storage, lt::piece_index_t piece, Forward forward) {
    // No submit_jobs on this path: the request is queued inside the engine's own call, and the
    // engine submits its batch itself.
    if (pieces->settled(storage, piece)) {
      forward();
      return;
    }
    // `forward` moves its captured handler out when it runs, so it can run only once; hence
    // `mutable` here and in the closures below.
    pieces->flush_piece(storage, piece, [this, forward = std::move(forward)]() mutable {
      forward();
      inner->submit_jobs();
    });
  }
  // The same for a request on the whole storage, which also keeps new pieces from starting here
  // until the request has been done: its handler goes through `ended`.
  void on_storage(lt::storage_index_t storage, std::function<void()> forward) {
    // Before the flush, or a block arriving while it runs could start a new piece behind it. Each
    // begin needs its one end, which comes from `ended`.
    pieces->begin(storage);
    pieces->flush_storage(storage, [this, forward = std::move(forward)]() mutable {
      forward();
      inner->submit_jobs();  // idle when `forward` ran at once, inside the engine's own call
    });
  }
  // The request's handler, which first tells the pieces that the request on the storage is done.
  template <class Handler>
  auto ended(lt::storage_index_t storage, Handler handler) {
    return [this, storage, handler = std::move(handler)](auto&&... args) mutable {
      // Ahead of the empty-handler return, so that the storage is let go even when nobody wants
      // the answer.
      pieces->end(storage);
      // A std::function can be tested for being empty; a lambda with captures cannot, and for it
      // the test is compiled out.
      if constexpr (std::is_constructible_v<bool, Handler&>) {
        if (!handler) return;  // the engine may ask for no answer
      }
      handler(std::forward<decltype(args)>(args)...);
    };
  }

 public:
  // WholePieces is not given `inner`; it reaches it only through the closures handed to its flush
  // calls.
  PieceDisk(std::unique_ptr<lt::disk_interface> inner, lt::io_context& ios, const lt::settings_interface& settings)
      : DiskDecorator(std::move(inner)), pieces(std::make_unique<WholePieces>(ios, settings)) {}

  lt::storage_holder new_torrent(const lt::storage_params& p, const std::shared_ptr<void>& torrent) override {
    auto holder = DiskDecorator::new_torrent(p, torrent);
    // After the base call, because the storage index comes from the holder it returns.
    pieces->add_storage(holder, p);
    return holder;
  }
  void remove_torrent(lt::storage_index_t index) override {
    // First, while the index still belongs to this torrent; once `inner` has let it go, a new
    // torrent may get the same one.
    pieces->remove_storage(index);
    DiskDecorator::remove_torrent(index);
  }
  void async_check_files(lt::storage_index_t index, const lt::add_torrent_params* resume,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    // `resume` is captured as a bare pointer, so what it points to must live until the flush is
    // over and the check has used it.
    on_storage(index, [this, index, resume, links = std::move(links), handler = std::move(handler)]() mutable {
      inner->async_check_files(index, resume, std::move(links), ended(index, std::move(handler)));
    });
  }
  void abort(bool wait) override {
    pieces->abort();
    inner->abort(wait);
  }

  void async_read(lt::storage_index_t storage, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags) override {
    // The capture copies `r` itself, not the reference, since the read may run after this call has
    // returned.
    on_piece(storage, r.piece, [=, this, handler = std::move(handler)]() mutable {
      inner->async_read(storage, r, std::move(handler), flags);
    });
  }
  bool async_write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    bool exceeded = false;
    // `o` and `handler` are not moved here because a refused block still needs both on the next
    // line. For a block that is taken, `exceeded` carries the answer the engine expects: whether
    // too much is now waiting for the disk.
    if (pieces->write(storage, r, buf, o, handler, exceeded)) return exceeded;
    return inner->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> handler) override {
    // The third argument is true only for a plain v1 hash: a v1 piece passes an empty `v2` with
    // v1_hash set, while a hybrid piece has a non-empty `v2` and gives false.
    if (pieces->hash(storage, piece, v2.empty() && (flags & lt::disk_interface::v1_hash), handler)) return;
    on_piece(storage, piece, [=, this, handler = std::move(handler)]() mutable {
      // Only the span is copied into the closure, so the caller's `v2` array must stay alive until
      // the handler has run.
      inner->async_hash(storage, piece, v2, flags, std::move(handler));
    });
  }
  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> handler) override {
    on_piece(storage, piece, [=, this, handler = std::move(handler)]() mutable {
      inner->async_hash2(storage, piece, offset, flags, std::move(handler));
    });
  }
  void async_move_storage(lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler) override {
    // Told as soon as the move is asked for and whatever comes of it, unlike a rename, which is
    // reported after it succeeded.
    pieces->moved(storage);
    on_storage(storage, [=, this, p = std::move(p), handler = std::move(handler)]() mutable {
      inner->async_move_storage(storage, std::move(p), flags, ended(storage, std::move(handler)));
    });
  }
  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    on_storage(storage, [=, this, handler = std::move(handler)]() mutable {
      inner->async_release_files(storage, ended(storage, std::move(handler)));
    });
  }
  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    on_storage(storage, [=, this, handler = std::move(handler)]() mutable {
      inner->async_stop_torrent(storage, ended(storage, std::move(handler)));
    });
  }
  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler) override {
    on_storage(storage, [=, this, name = std::move(name), handler = std::move(handler)]() mutable {
      inner->async_rename_file(storage, index, std::move(name),
                               ended(storage, [this, storage, handler = std::move(handler)](
                                                  const std::string& new_name, lt::file_index_t file,
                                                  const lt::storage_error& e) {
                                 // Only on success: after a failed rename the file still has its
                                 // old name.
                                 if (!e) pieces->renamed(storage, file, new_name);
                                 // Tested here because `ended` sees this lambda, not the engine's
                                 // possibly empty handler.
                                 if (handler) handler(new_name, file, e);
                               }));
    });
  }
  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override {
    // With a write still under way, a deleted file could come back.
    on_storage(storage, [=, this, handler = std::move(handler)]() mutable {
      inner->async_delete_files(storage, options, ended(storage, std::move(handler)));
    });
  }
  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler)
      override {
    on_storage(storage, [=, this, prio = std::move(prio), handler = std::move(handler)]() mutable {
      inner->async_set_file_priority(
          storage, std::move(prio),
          ended(storage, [this, storage, handler = std::move(handler)](
                             const lt::storage_error& e, lt::aux::vector<lt::download_priority_t, lt::file_index_t> now) {
            // Passed on even after an error, as `now` is what the engine reports to be in force;
            // it must be read before the next line moves it away.
            pieces->prioritised(storage, now);
            if (handler) handler(e, std::move(now));
          }));
    });
  }
  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    // Otherwise an old block could be written late, over data fetched again after the clearing.
    on_piece(storage, index, [=, this, handler = std::move(handler)]() mutable {
      inner->async_clear_piece(storage, index, std::move(handler));
    });
  }

 private:
  // Destroyed before the base class and the `inner` it holds.
  std::unique_ptr<WholePieces> pieces;
};

}  // namespace

// Takes ownership of `inner`, which must not be null: requests are forwarded to it without a
// check.
std::unique_ptr<lt::disk_interface> make_piece_disk(std::unique_ptr<lt::disk_interface> inner, lt::io_context& ios,
                                                    const lt::settings_interface& settings) {
  return std::make_unique<PieceDisk>(std::move(inner), ios, settings);
}

}  // namespace velloran::torrent
