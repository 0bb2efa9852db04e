#include "torrent/whole_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>

namespace velloran::torrent {
namespace {

constexpr int kBlock = 16 * 1024;
// A held piece goes to the threads in runs of this many bytes: large enough for one write of
// it to cost about what a write of the whole piece would, small enough that a piece of 16 MiB
// is never all in memory.
constexpr int kRun = 1024 * 1024;
constexpr int kRunBlocks = kRun / kBlock;
constexpr int kReadBack = 64 * 1024;
// A run goes to the file in writes of at most this many bytes. The kernel sizes the page cache's
// folios by the write, and large folios need free memory in large blocks: right after another
// program's file of small writes had been deleted, the folios of 1 MiB writes came from memory a
// virtual machine had handed back to its host, and readying it again took half the download's
// CPU (1 GiB in 2.8-3.9 s and 4-5 s of CPU instead of 0.9 s and 1.7 s). Writes of 64 KiB take
// the pages just freed, at sixteen system calls a run.
constexpr std::int64_t kWriteChunk = 64 * 1024;

lt::storage_error failure(int err, lt::file_index_t file, lt::operation_t op) {
  return lt::storage_error(lt::error_code(err, lt::system_category()), file, op);
}

// Writes all of `size` bytes at `offset`, kWriteChunk at a time; 0 or the errno.
int write_all(int fd, const char* data, std::int64_t size, std::int64_t offset) {
  while (size > 0) {
    const auto n = ::pwrite(fd, data, static_cast<std::size_t>(std::min(size, kWriteChunk)), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= n;
    offset += n;
  }
  return 0;
}

}  // namespace

WholePieces::WholePieces(lt::io_context& ios, const lt::settings_interface& settings) : ios(ios), settings(settings) {
  // Two: one hashes while the other writes.
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { worker(); });
}

WholePieces::~WholePieces() { stop_threads(); }

void WholePieces::stop_threads() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  // They write out what is queued first.
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::int64_t WholePieces::limit() const {
  return std::max<std::int64_t>(settings.get_int(lt::settings_pack::max_queued_disk_bytes), 2 * kBlock);
}

std::int64_t WholePieces::holding(lt::storage_index_t storage) const {
  const auto s = storages.find(storage);
  return s == storages.end() ? 0 : s->second.holding;
}

void WholePieces::add_storage(lt::storage_index_t storage, const lt::storage_params& p) {
  Storage s;
  s.files = &p.files;
  s.names = p.mapped_files ? p.mapped_files : &p.files;
  s.save_path = p.path;
  s.priorities = p.priorities;
  s.v2 = p.files.v2();
  s.generation = ++generations;
  storages[storage] = std::move(s);
}

void WholePieces::remove_storage(lt::storage_index_t storage) {
  // The engine stops a storage before it lets it go, and that waited for everything held here:
  // whatever is left (nothing, as the engine works) is written out now, its handlers run later.
  for (auto it = pieces.lower_bound({storage, lt::piece_index_t{0}}); it != pieces.end() && it->first.first == storage;) {
    for (auto& [index, run] : it->second.runs) {
      buffered -= run.size;
      write_now(*it->second.stream, std::move(run));
    }
    it = pieces.erase(it);
  }
  std::erase_if(passed, [&](const Key& k) { return k.first == storage; });
  storages.erase(storage);
}

std::optional<WholePieces::Piece> WholePieces::start_piece(Storage& s, lt::piece_index_t piece) {
  if (s.off || s.busy > 0) return std::nullopt;
  const auto& fs = *s.files;
  const int size = fs.piece_size(piece);
  if (size <= 0) return std::nullopt;
  const auto slices = fs.map_block(piece, 0, size);
  if (slices.size() != 1) return std::nullopt;
  const auto file = slices.front().file_index;
  // Plain files only: pad files, links and files with attributes the engine sets are its own.
  if (fs.file_flags(file) != lt::file_flags_t{}) return std::nullopt;
  // A file not wanted is kept in the engine's part file.
  if (file < s.priorities.end_index() && s.priorities[file] == lt::dont_download) return std::nullopt;
  auto stream = std::make_shared<Stream>();
  if (const auto r = s.renames.find(file); r != s.renames.end()) {
    const std::filesystem::path name(r->second);
    stream->path = name.is_absolute() ? name.string() : (std::filesystem::path(s.save_path) / name).string();
  } else {
    stream->path = s.names->file_path(file, s.save_path);
  }
  stream->file = file;
  stream->file_offset = slices.front().offset;
  auto& lock = s.file_locks[file];
  if (!lock) lock = std::make_shared<std::mutex>();
  stream->file_lock = lock;
  Piece p;
  p.size = size;
  p.have.assign(static_cast<std::size_t>((size + kBlock - 1) / kBlock), false);
  p.whole = !s.v2;
  p.stream = std::move(stream);
  return p;
}

bool WholePieces::write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                        const std::shared_ptr<lt::disk_observer>& o, WriteHandler& handler, bool& exceeded) {
  const auto found = storages.find(storage);
  if (found == storages.end()) return false;
  auto& s = found->second;
  const Key key{storage, r.piece};
  if (passed.contains(key)) return false;
  auto it = pieces.find(key);
  if (it == pieces.end()) {
    auto piece = start_piece(s, r.piece);
    if (!piece) {
      passed.insert(key);
      return false;
    }
    it = pieces.emplace(key, std::move(*piece)).first;
  } else if (s.off || s.busy > 0) {
    pass(s, it);
    return false;
  }
  Piece& p = it->second;
  if (p.closed) {
    // A block of a piece hashed here before: written after what is still out of it, and hashed
    // by the engine from the disk.
    p.closed = false;
    p.whole = false;
  }
  // The engine writes only the blocks it asked for: 16 KiB each at a 16 KiB boundary, the last
  // one of a piece shorter. Anything else is refused as a failed write rather than half kept.
  const bool block = r.start >= 0 && r.start % kBlock == 0 && r.length > 0 && r.start + r.length <= p.size &&
                     (r.length == kBlock || r.start + r.length == p.size);
  if (!block) {
    auto h = std::move(handler);
    boost::asio::post(ios, [h = std::move(h), e = failure(EINVAL, p.stream->file, lt::operation_t::file_write)] {
      if (h) h(e);
    });
    exceeded = false;
    return true;
  }
  const int index = r.start / kBlock;
  const int run_index = index / kRunBlocks;
  auto run = p.runs.find(run_index);
  if (run == p.runs.end()) {
    const int first = run_index * kRun;
    const int size = std::min(kRun, p.size - first);
    // Runs received and runs waiting to be written may together take twice the limit, and one
    // torrent's runs still being received the limit: a torrent whose peers stall keeps no more
    // than that from the others. Past either, the piece goes to the engine's queue.
    if (buffered + size > 2 * limit() || s.holding + size > limit()) {
      pass(s, it);
      return false;
    }
    Run made;
    made.data.reset(new char[static_cast<std::size_t>(size)]);
    made.first = first;
    made.size = size;
    made.have.assign(static_cast<std::size_t>((size + kBlock - 1) / kBlock), false);
    buffered += size;
    s.holding += size;
    run = p.runs.emplace(run_index, std::move(made)).first;
  }
  Run& held = run->second;
  std::memcpy(held.data.get() + (r.start - held.first), buf, static_cast<std::size_t>(r.length));
  auto in_run = held.have[static_cast<std::size_t>(index - run_index * kRunBlocks)];
  if (!in_run) ++held.blocks;
  in_run = true;
  // A block received again after its run went (the engine does not ask twice, but a piece
  // must never be hashed from memory the disk disagrees with).
  if (p.have[static_cast<std::size_t>(index)] &&
      (run_index < p.next || p.early.contains(run_index) || p.on_disk.contains(run_index)))
    p.whole = false;
  p.have[static_cast<std::size_t>(index)] = true;
  held.written.push_back(std::move(handler));
  hand_over(s, key, p, false);
  // While more than the limit waits for our threads, the peer stops reading until half of it has
  // been written, as with the engine's own queue. Only runs handed to the threads count: they
  // are written whatever the peers do, where a piece still being received may need the very
  // peers that would wait.
  exceeded = queued > limit();
  if (exceeded && o) waiting.push_back(o);
  return true;
}

void WholePieces::hand_over(Storage& s, const Key& key, Piece& p, bool all) {
  const int last = (p.size - 1) / kRun;
  const auto complete = [](const Run& run) { return run.blocks == static_cast<int>(run.have.size()); };
  // In order while the piece is whole; the last run goes with the hash (see hash).
  while (p.whole && p.next <= last) {
    if (const auto d = p.on_disk.find(p.next); d != p.on_disk.end()) {
      p.on_disk.erase(d);
      Run back;
      back.first = p.next * kRun;
      back.size = std::min(kRun, p.size - back.first);
      ++p.next;
      submit(s, key, p, std::move(back), true);
      continue;
    }
    const auto run = p.runs.find(p.next);
    if (run == p.runs.end() || !complete(run->second) || (p.next == last && !p.wanted)) break;
    auto taken = std::move(run->second);
    p.runs.erase(run);
    ++p.next;
    submit(s, key, p, std::move(taken), true, p.next > last ? std::move(p.wanted) : HashHandler{});
  }
  // A hash asked for settles by itself: everything before its last run is on its way.
  if (p.whole && p.wanted) return;
  for (auto run = p.runs.begin(); run != p.runs.end();) {
    const int index = run->first;
    if (!(all || (complete(run->second) && (!p.whole || (index > p.next && index < last))))) {
      ++run;
      continue;
    }
    // Ahead of the hash, the run is read back when the hash reaches it; incomplete, or of a
    // piece no longer whole, the piece's hash can no longer be made here.
    const bool ahead = p.whole && complete(run->second) && index > p.next && index < last;
    if (!ahead) p.whole = false;
    auto taken = std::move(run->second);
    run = p.runs.erase(run);
    if (ahead) p.early.insert(index);
    submit(s, key, p, std::move(taken), false, {}, ahead ? index : -1);
  }
}

void WholePieces::pass(Storage& s, std::map<Key, Piece>::iterator it) {
  passed.insert(it->first);
  hand_over(s, it->first, it->second, true);
  it->second.whole = false;
  it->second.closed = true;
  settle(it);
}

bool WholePieces::hash(lt::storage_index_t storage, lt::piece_index_t piece, bool v1_only, HashHandler& handler) {
  const Key key{storage, piece};
  passed.erase(key);  // hashed, the piece either is had or starts again
  const auto it = pieces.find(key);
  const auto s = storages.find(storage);
  if (it == pieces.end() || s == storages.end()) return false;
  auto& p = it->second;
  p.closed = true;
  const bool here = v1_only && p.whole && std::all_of(p.have.begin(), p.have.end(), [](bool b) { return b; });
  if (!here) {
    // The engine hashes it from the disk, once what is held of it has been written (flush_piece).
    settle(it);
    return false;
  }
  // The last run carries the answer, once the hash has every run before it.
  p.wanted = std::move(handler);
  hand_over(s->second, key, p, false);
  return true;
}

void WholePieces::settle(std::map<Key, Piece>::iterator it) {
  auto& p = it->second;
  if (!p.runs.empty() || p.out > 0) return;
  auto then = std::move(p.when_written);
  p.when_written.clear();
  auto answer = std::move(p.answer);
  p.answer = nullptr;
  const auto digest = p.digest;
  const auto failed = p.failed;
  const auto piece = it->first.second;
  if (p.closed) pieces.erase(it);
  // The hash is told after every write of the piece, and tells of any that failed.
  if (answer) answer(piece, digest, failed);
  for (auto& f : then) f();
}

void WholePieces::flush_piece(lt::storage_index_t storage, lt::piece_index_t piece, std::function<void()> then) {
  const auto s = storages.find(storage);
  const auto it = pieces.find({storage, piece});
  if (s == storages.end() || it == pieces.end()) {
    then();
    return;
  }
  hand_over(s->second, it->first, it->second, true);
  it->second.when_written.push_back(std::move(then));
  settle(it);
}

bool WholePieces::settled(lt::storage_index_t storage, lt::piece_index_t piece) const {
  const auto it = pieces.find({storage, piece});
  return it == pieces.end() || (it->second.runs.empty() && it->second.out == 0);
}

void WholePieces::after_writes(Storage& s, std::function<void()> then) {
  if (s.writing == 0) {
    then();
    return;
  }
  s.when_written.push_back(std::move(then));
}

void WholePieces::flush_storage(lt::storage_index_t storage, std::function<void()> then) {
  const auto s = storages.find(storage);
  if (s == storages.end()) {
    then();
    return;
  }
  for (auto it = pieces.lower_bound({storage, lt::piece_index_t{0}}); it != pieces.end() && it->first.first == storage;
       ++it)
    hand_over(s->second, it->first, it->second, true);
  after_writes(s->second, std::move(then));
}

void WholePieces::begin(lt::storage_index_t storage) {
  if (const auto s = storages.find(storage); s != storages.end()) ++s->second.busy;
}

void WholePieces::end(lt::storage_index_t storage) {
  if (const auto s = storages.find(storage); s != storages.end() && s->second.busy > 0) --s->second.busy;
}

void WholePieces::renamed(lt::storage_index_t storage, lt::file_index_t file, const std::string& name) {
  if (const auto s = storages.find(storage); s != storages.end()) s->second.renames[file] = name;
}

void WholePieces::prioritised(lt::storage_index_t storage,
                              const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& prio) {
  if (const auto s = storages.find(storage); s != storages.end()) s->second.priorities = prio;
}

void WholePieces::moved(lt::storage_index_t storage) {
  if (const auto s = storages.find(storage); s != storages.end()) s->second.off = true;
}

void WholePieces::submit(Storage& s, const Key& key, Piece& p, Run run, bool feed, HashHandler hashed, int early) {
  const int bytes = run.data ? run.size : 0;
  s.holding -= bytes;
  queued += bytes;
  ++s.writing;
  ++p.out;
  Job job;
  job.key = key;
  job.generation = s.generation;
  job.stream = p.stream;
  job.run = std::move(run);
  job.feed = feed;
  job.early = early;
  job.hashed = std::move(hashed);
  {
    std::lock_guard lock(mutex);
    if (!stopping) {
      auto& stream = *job.stream;
      stream.jobs.push_back(std::move(job));
      if (!stream.scheduled) {
        stream.scheduled = true;
        ready.push_back(p.stream);
        wake.notify_one();
      }
      return;
    }
  }
  // After the threads have stopped (they ran everything handed over before): here, and its end
  // as any other's.
  Done done;
  hash_run(job, done);
  write_out(job, done);
  post_finish(std::move(job), done);
}

void WholePieces::worker() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [&] { return stopping || !ready.empty(); });
    if (ready.empty()) return;
    auto stream = std::move(ready.front());
    ready.pop_front();
    auto job = std::move(stream->jobs.front());
    stream->jobs.pop_front();
    lock.unlock();
    Done done;
    hash_run(job, done);
    lock.lock();
    // The piece's next run may be hashed on the other thread while this one is written.
    if (stream->jobs.empty()) {
      stream->scheduled = false;
    } else {
      ready.push_back(std::move(stream));
      wake.notify_one();
    }
    lock.unlock();
    write_out(job, done);
    post_finish(std::move(job), done);
    lock.lock();
  }
}

void WholePieces::wake_peers() {
  if (waiting.empty() || queued > limit() / 2) return;
  auto peers = std::move(waiting);
  waiting.clear();
  for (const auto& peer : peers)
    if (const auto o = peer.lock()) o->on_disk();
}

void WholePieces::post_finish(Job job, const Done& done) {
  // The engine may let its disk I/O go before its thread has run everything posted to it.
  boost::asio::post(ios, [this, alive = std::weak_ptr<bool>(alive), job = std::move(job), done]() mutable {
    if (alive.lock()) finish(std::move(job), done);
  });
}

void WholePieces::hash_run(Job& job, Done& done) {
  auto& stream = *job.stream;
  const auto& r = job.run;
  if (job.feed && r.data) {
    stream.sha1.update(r.data.get(), r.size);
  } else if (job.feed && r.size > 0) {
    // Written ahead of the hash: read back, a little at a time.
    thread_local std::unique_ptr<char[]> chunk(new char[kReadBack]);
    const int fd = ::open(stream.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      done.error = failure(errno, stream.file, lt::operation_t::file_open);
    } else {
      for (int at = 0; at < r.size && !done.error;) {
        const auto n = ::pread(fd, chunk.get(), static_cast<std::size_t>(std::min(kReadBack, r.size - at)),
                               static_cast<off_t>(stream.file_offset + r.first + at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          done.error = failure(n < 0 ? errno : EIO, stream.file, lt::operation_t::file_read);
          break;
        }
        stream.sha1.update(chunk.get(), static_cast<int>(n));
        at += static_cast<int>(n);
      }
      ::close(fd);
    }
  }
  if (job.hashed) done.digest = stream.sha1.final();
}

void WholePieces::write_out(Job& job, Done& done) {
  const auto& stream = *job.stream;
  auto& r = job.run;
  if (r.blocks == 0) return;
  int fd = ::open(stream.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(stream.path).parent_path(), ec);
    fd = ::open(stream.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    done.error = failure(errno, stream.file, lt::operation_t::file_open);
    return;
  }
  int err = 0;
  {
    // More than one write at a time to one file only spins on its lock.
    std::lock_guard lock(*stream.file_lock);
    // The blocks held, each run of them in one write (all of the run when it is complete).
    const auto blocks = r.have.size();
    for (std::size_t first = 0; first < blocks && err == 0;) {
      if (!r.have[first]) {
        ++first;
        continue;
      }
      auto last = first;
      while (last < blocks && r.have[last]) ++last;
      const auto start = static_cast<std::int64_t>(first) * kBlock;
      const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(last) * kBlock, r.size);
      err = write_all(fd, r.data.get() + start, end - start, stream.file_offset + r.first + start);
      first = last;
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) done.error = failure(err, stream.file, lt::operation_t::file_write);
}

void WholePieces::finish(Job job, const Done& done) {
  const int bytes = job.run.data ? job.run.size : 0;
  buffered -= bytes;
  queued -= bytes;
  wake_peers();
  for (auto& h : job.run.written)
    if (h) h(done.error);
  auto s = storages.find(job.key.first);
  if (s == storages.end() || s->second.generation != job.generation) {
    if (job.hashed) job.hashed(job.key.second, done.digest, done.error);
    return;
  }
  --s->second.writing;
  if (const auto it = pieces.find(job.key); it != pieces.end() && it->second.stream == job.stream) {
    auto& p = it->second;
    if (done.error && !p.failed) p.failed = done.error;
    if (job.early >= 0) {
      p.early.erase(job.early);
      if (!done.error) p.on_disk.insert(job.early);
      // A run that could not be written cannot be read back into the hash: the answer tells of
      // the failure.
      else if (p.whole) p.whole = false;
    }
    if (job.hashed) {
      p.answer = std::move(job.hashed);
      p.digest = done.digest;
    }
    if (!p.whole && p.wanted) {
      p.answer = std::move(p.wanted);
      p.wanted = nullptr;
    }
    --p.out;
    hand_over(s->second, it->first, p, false);
    settle(it);
  } else if (job.hashed) {
    job.hashed(job.key.second, done.digest, done.error);
  }
  // What waited for every write of the storage, once no more is on its way.
  s = storages.find(job.key.first);
  if (s == storages.end() || s->second.generation != job.generation || s->second.writing > 0) return;
  auto then = std::move(s->second.when_written);
  s->second.when_written.clear();
  for (auto& f : then) f();
}

void WholePieces::write_now(const Stream& stream, Run run) {
  Job job;
  job.stream = std::make_shared<Stream>();
  job.stream->path = stream.path;
  job.stream->file = stream.file;
  job.stream->file_offset = stream.file_offset;
  job.stream->file_lock = stream.file_lock;
  job.run = std::move(run);
  Done done;
  write_out(job, done);
  boost::asio::post(ios, [written = std::move(job.run.written), error = done.error]() mutable {
    for (auto& h : written)
      if (h) h(error);
  });
}

void WholePieces::abort() {
  stop_threads();
  for (auto& [key, piece] : pieces)
    for (auto& [index, run] : piece.runs) {
      buffered -= run.size;
      write_now(*piece.stream, std::move(run));
    }
  pieces.clear();
  passed.clear();
}

}  // namespace velloran::torrent
