// Pieces held in runs in memory, hashed in order and written by threads of ours beside the
// engine's own disk I/O. Private to the torrent module.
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
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>

namespace velloran::torrent {

// The engine hands the disk one 16 KiB block at a time, and its disk threads write each with a
// pwrite of its own, then read the piece back to hash it. Here the blocks of a piece that lies
// inside one plain, wanted file stay in memory instead, in runs of up to 1 MiB (all of a smaller
// piece is one run); each run, once its blocks are all in and every run before it has gone, is
// handed to a thread of ours, which feeds it to the piece's version-1 hash and writes it to the
// file in writes of 64 KiB. Only then are its blocks' writes reported to the engine, and the hash
// after the last run. So a piece of 16 MiB never needs 16 MiB of memory, and none is read back. Everything else
// goes to the engine's own disk I/O: pieces that span files or touch a file it keeps in its part
// file, pieces of torrents whose folder moved, blocks that come while the memory allowed is taken
// (by all torrents together, or by the one torrent the block is of).
//
// Whatever the engine asks of a piece or a torrent that is held here (a read, a version-2 hash,
// clearing it, renaming, stopping, moving, deleting, checking, priorities) first waits until
// what is held of it has been written out; then the request goes on. So the disk holds every byte
// the engine was told is written, and the engine's own disk I/O never sees a file change under a
// request it is running. A request on one piece waits for that piece alone.
//
// Every call comes on the engine's network thread, and every handler is run there.
//
// One class, in three files by concern: what is held and when it is due (whole_pieces.cpp), the
// writer threads and their writes (whole_pieces_writer.cpp), the hashing (whole_pieces_hash.cpp).
class WholePieces {
 public:
  // The engine's block: what it asks of a peer, and writes, at a time.
  static constexpr int kBlock = 16 * 1024;

  WholePieces(lt::io_context& ios, const lt::settings_interface& settings);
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
  // True when every block of the piece came here and its runs went into its hash in order: the
  // answer comes once the last run is written. False when the caller goes on with the engine's
  // disk I/O, once what is held of the piece has been written (flush_piece).
  bool hash(lt::storage_index_t storage, lt::piece_index_t piece, bool v1_only,
            std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>& handler);

  // Nothing of the piece is held or being written: a request on it can go on at once.
  [[nodiscard]] bool settled(lt::storage_index_t storage, lt::piece_index_t piece) const;
  // Runs `then` (on the network thread) once nothing of the piece, or of the storage, is held
  // or being written; at once when nothing is.
  void flush_piece(lt::storage_index_t storage, lt::piece_index_t piece, std::function<void()> then);
  void flush_storage(lt::storage_index_t storage, std::function<void()> then);

  // A request on the whole storage is under way in the engine's disk I/O (after flush_storage):
  // meanwhile no block of it is held here, so that none is written under names or priorities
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

  // Bytes of blocks held here for the storage, not yet handed to a thread.
  [[nodiscard]] std::int64_t holding(lt::storage_index_t storage) const;

 private:
  using Key = std::pair<lt::storage_index_t, lt::piece_index_t>;
  using WriteHandler = std::function<void(const lt::storage_error&)>;
  using HashHandler = std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>;

  struct Stream;
  // A run held: the blocks of [first, first + size) of the piece received so far.
  struct Run {
    std::unique_ptr<char[]> data;
    int first = 0;  // byte offset in the piece
    int size = 0;
    std::vector<bool> have;  // by block
    int blocks = 0;
    std::vector<WriteHandler> written;
  };
  struct Piece {
    int size = 0;
    std::vector<bool> have;  // by block, ever received
    std::map<int, Run> runs;  // held, by run index
    int next = 0;             // the first run not yet in the hash, while the piece is whole
    bool whole = true;        // every run complete and in the hash in order: hashed here
    // Complete runs that came before the runs ahead of them went to the disk at once; the hash
    // reads them back when it reaches them, once they are written.
    std::set<int> early;    // being written
    std::set<int> on_disk;  // written, not yet in the hash
    HashHandler wanted;     // the hash asked for, waiting for the runs before the last
    bool closed = false;      // hashed: the next block begins the piece again
    int out = 0;              // runs on our threads
    lt::storage_error failed;  // the first write of it that failed
    // The hash made here, told once every run of the piece is on disk.
    HashHandler answer;
    lt::sha1_hash digest;
    std::vector<std::function<void()>> when_written;  // waiting for nothing to be held or out
    std::shared_ptr<Stream> stream;
  };
  struct Storage {
    const lt::file_storage* files = nullptr;         // the torrent's own layout
    const lt::file_storage* names = nullptr;         // its names on disk (renamed files)
    std::string save_path;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    std::map<lt::file_index_t, std::string> renames;  // since the add
    std::map<lt::file_index_t, std::shared_ptr<std::mutex>> file_locks;
    bool v2 = false;                                  // hashes of its pieces come from the engine
    bool off = false;                                 // moved: everything goes to the engine
    int busy = 0;                                     // requests on the storage under way
    std::uint64_t generation = 0;                     // told apart from a storage that had its index
    std::int64_t holding = 0;                         // bytes of runs held, not handed over
    int writing = 0;                                  // runs on our threads
    std::vector<std::function<void()>> when_written;  // waiting for `writing` to reach 0
  };
  struct Job {
    Key key;
    std::uint64_t generation = 0;
    std::shared_ptr<Stream> stream;
    Run run;             // no data: the run is read back from the disk into the hash
    bool feed = false;   // the run goes into the piece's hash
    int early = -1;      // the run's index when it is written ahead of the hash
    // Set on the piece's last job when it is hashed here; its answer comes after the writes.
    HashHandler hashed;
  };
  // What our threads know of a piece: its runs go through its hash one at a time, in the order
  // they were handed over, whichever thread takes them; their writes may then overlap the hash
  // of the next.
  struct Stream {
    std::string path;
    lt::file_index_t file{0};
    std::int64_t file_offset = 0;
    std::shared_ptr<std::mutex> file_lock;  // one write at a time to a file
    lt::hasher sha1;                        // fed with the runs in order, while the piece is whole
    // Guarded by WholePieces::mutex.
    std::deque<Job> jobs;
    bool scheduled = false;  // in `ready`, or a thread is hashing one of its jobs
  };
  struct Done {
    lt::storage_error error;
    lt::sha1_hash digest;
  };

  static lt::storage_error failure(int err, lt::file_index_t file, lt::operation_t op);
  std::optional<Piece> start_piece(Storage& s, lt::piece_index_t piece);
  // Hands the runs that may go to the threads; `all`: every run held, complete or not.
  void hand_over(Storage& s, const Key& key, Piece& p, bool all);
  void submit(Storage& s, const Key& key, Piece& p, Run run, bool feed, HashHandler hashed = {}, int early = -1);
  // Gives up on holding the piece: what is held goes to the threads, the rest to the engine.
  void pass(Storage& s, std::map<Key, Piece>::iterator it);
  // Drops the piece once nothing of it is held or out, and runs what waited for that.
  void settle(std::map<Key, Piece>::iterator it);
  void after_writes(Storage& s, std::function<void()> then);
  // Writes the run out on this thread and posts its handlers.
  void write_now(const Stream& stream, Run run);
  void stop_threads();
  static void hash_run(Job& job, Done& done);
  static void write_out(Job& job, Done& done);
  void finish(Job job, const Done& done);
  void post_finish(Job job, const Done& done);
  void wake_peers();
  void worker();
  std::int64_t limit() const;

  lt::io_context& ios;
  const lt::settings_interface& settings;
  std::map<lt::storage_index_t, Storage> storages;
  std::uint64_t generations = 0;
  std::map<Key, Piece> pieces;
  std::set<Key> passed;  // pieces with a block the engine's disk I/O took: it takes them all
  std::int64_t buffered = 0;  // bytes of runs held or being written
  std::int64_t queued = 0;    // of those, bytes handed to our threads
  std::vector<std::weak_ptr<lt::disk_observer>> waiting;  // peers told to wait for the disk

  std::mutex mutex;  // guards the streams' jobs and `ready`
  std::condition_variable wake;
  std::deque<std::shared_ptr<Stream>> ready;  // streams with a job and no thread on them
  bool stopping = false;
  std::vector<std::thread> threads;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // for what is posted
};

}  // namespace velloran::torrent
