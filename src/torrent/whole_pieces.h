// Pieces written whole. Private to the torrent module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/whole_pieces.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

namespace velloran::torrent {

// The engine hands the disk one 16 KiB block at a time, and its disk threads write each with a
// pwrite of its own, then read the piece back to hash it. Here the blocks of a piece that lies
// inside one plain, wanted file stay in memory until the piece is complete; it is then hashed
// from memory (a version-1 hash) and written with one pwrite, on a thread of ours, and only then
// are the blocks' writes and the hash reported to the engine, in that order. Everything else goes
// to the engine's own disk I/O: pieces that span files or touch a file it keeps in its part file,
// pieces of torrents whose folder moved, blocks that come while the memory allowed is taken.
//
// Whatever the engine asks of a piece or a torrent that is held here (a read, a version-2 hash,
// clearing it, renaming, stopping, moving, deleting, checking, priorities) first waits until
// what is held of it has been written out; then the request goes on. So the disk holds every byte
// the engine was told is written, and the engine's own disk I/O never sees a file change under a
// request it is running.
//
// Every call comes on the engine's network thread, and every handler is run there.
class WholePieces {
 public:
  WholePieces(lt::io_context& ios, lt::disk_interface& inner, const lt::settings_interface& settings);
  ~WholePieces();
  WholePieces(const WholePieces&) = delete;
  WholePieces& operator=(const WholePieces&) = delete;

  void add_storage(lt::storage_index_t storage, const lt::storage_params& p);
  // The engine has stopped the storage: nothing of it is held or being written any more.
  void remove_storage(lt::storage_index_t storage);

  // True when the block was taken (its handler will run once it is on disk); false when the
  // caller gives it to the engine's disk I/O. `exceeded`: more than max_queued_disk_bytes waits
  // to be written, and the peer waits until `o` hears that half of it has been.
  bool write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
             const std::shared_ptr<lt::disk_observer>& o, std::function<void(const lt::storage_error&)>& handler,
             bool& exceeded);
  // True when the piece was held complete and is hashed here; false when the caller goes on
  // with the engine's disk I/O, after `after_flush` (see flush_piece).
  bool hash(lt::storage_index_t storage, lt::piece_index_t piece, bool v1_only,
            std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>& handler);

  // Nothing of the piece is held or being written: a request on it can go on at once.
  [[nodiscard]] bool settled(lt::storage_index_t storage, lt::piece_index_t piece) const;
  // Runs `then` (on the network thread) once nothing of the piece, or of the storage, is held
  // or being written; at once when nothing is.
  void flush_piece(lt::storage_index_t storage, lt::piece_index_t piece, std::function<void()> then);
  void flush_storage(lt::storage_index_t storage, std::function<void()> then);

  // A request on the whole storage is under way in the engine's disk I/O (after flush_storage):
  // meanwhile no piece of it starts here, so that none is written under names or priorities
  // that are changing.
  void begin(lt::storage_index_t storage);
  void end(lt::storage_index_t storage);

  // What the engine's disk I/O did with a storage, once it has done it.
  void renamed(lt::storage_index_t storage, lt::file_index_t file, const std::string& name);
  void prioritised(lt::storage_index_t storage, const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& prio);
  void moved(lt::storage_index_t storage);

  // At the session's end: writes out everything held or queued before it returns; the handlers
  // are posted to the network thread.
  void abort();

 private:
  using Key = std::pair<lt::storage_index_t, lt::piece_index_t>;
  struct Piece {
    std::unique_ptr<char[]> data;
    int size = 0;
    std::string path;
    std::int64_t file_offset = 0;
    lt::file_index_t file{0};
    std::vector<bool> have;  // by 16 KiB block
    int blocks = 0;          // held
    std::vector<std::function<void(const lt::storage_error&)>> written;
  };
  struct Storage {
    const lt::file_storage* files = nullptr;         // the torrent's own layout
    const lt::file_storage* names = nullptr;         // its names on disk (renamed files)
    std::string save_path;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    std::map<lt::file_index_t, std::string> renames;  // since the add
    bool off = false;                                 // moved: everything goes to the engine
    int busy = 0;                                     // requests on the storage under way
    std::uint64_t generation = 0;                     // told apart from a storage that had its index
    int writing = 0;                                  // pieces on our threads
    std::vector<std::function<void()>> when_written;  // waiting for `writing` to reach 0
  };
  struct Job {
    Key key;
    std::uint64_t generation = 0;
    Piece piece;
    // Set when the piece is hashed here too; its answer comes after the blocks' writes.
    std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> hashed;
  };
  struct Done {
    lt::storage_error error;
    lt::sha1_hash digest;
  };

  std::optional<Piece> start_piece(Storage& s, lt::piece_index_t piece);
  void after_writes(Storage& s, std::function<void()> then);
  void submit(Key key, Piece piece);
  void submit(Job job);
  // Writes the piece out on this thread and posts its handlers.
  void write_now(Piece piece);
  void stop_threads();
  Done run(Job& job);
  void finish(Job job, const Done& done);
  void post_finish(Job job, const Done& done);
  void wake_peers();
  void worker();
  std::int64_t limit() const;

  lt::io_context& ios;
  lt::disk_interface& inner;
  const lt::settings_interface& settings;
  std::map<lt::storage_index_t, Storage> storages;
  std::uint64_t generations = 0;
  std::map<Key, Piece> held;
  std::set<Key> passed;  // pieces with a block the engine's disk I/O took: it takes them all
  std::int64_t buffered = 0;  // bytes of pieces held or being written
  std::int64_t queued = 0;    // of those, bytes handed to our threads
  std::vector<std::weak_ptr<lt::disk_observer>> waiting;  // peers told to wait for the disk

  std::mutex mutex;  // guards the queue
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::mutex write_lock;  // one pwrite at a time: more only spin on the file's lock
  std::vector<std::thread> threads;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // for what is posted
};

}  // namespace velloran::torrent
