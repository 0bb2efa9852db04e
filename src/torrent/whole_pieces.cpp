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
#include <libtorrent/hasher.hpp>
#include <libtorrent/operations.hpp>

namespace velloran::torrent {
namespace {

constexpr int kBlock = 16 * 1024;

lt::storage_error failure(int err, lt::file_index_t file, lt::operation_t op) {
  return lt::storage_error(lt::error_code(err, lt::system_category()), file, op);
}

// Writes all of `size` bytes at `offset`; 0 or the errno.
int write_all(int fd, const char* data, std::int64_t size, std::int64_t offset) {
  while (size > 0) {
    const auto n = ::pwrite(fd, data, static_cast<std::size_t>(size), static_cast<off_t>(offset));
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

WholePieces::WholePieces(lt::io_context& ios, lt::disk_interface& inner, const lt::settings_interface& settings)
    : ios(ios), inner(inner), settings(settings) {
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

void WholePieces::add_storage(lt::storage_index_t storage, const lt::storage_params& p) {
  Storage s;
  s.files = &p.files;
  s.names = p.mapped_files ? p.mapped_files : &p.files;
  s.save_path = p.path;
  s.priorities = p.priorities;
  s.generation = ++generations;
  storages[storage] = std::move(s);
}

void WholePieces::remove_storage(lt::storage_index_t storage) {
  // The engine stops a storage before it lets it go, and that waited for everything held here:
  // whatever is left (nothing, as the engine works) is written out now, its handlers run later.
  for (auto it = held.begin(); it != held.end();) {
    if (it->first.first != storage) {
      ++it;
      continue;
    }
    auto piece = std::move(it->second);
    it = held.erase(it);
    write_now(std::move(piece));
  }
  std::erase_if(passed, [&](const Key& k) { return k.first == storage; });
  storages.erase(storage);
}

std::optional<WholePieces::Piece> WholePieces::start_piece(Storage& s, lt::piece_index_t piece) {
  if (s.off || s.busy > 0) return std::nullopt;
  const auto& fs = *s.files;
  const int size = fs.piece_size(piece);
  // Pieces received and pieces waiting to be written may together take twice the limit; past
  // that, blocks go to the engine's queue.
  if (size <= 0 || size > limit() / 2 || buffered + size > 2 * limit()) return std::nullopt;
  const auto slices = fs.map_block(piece, 0, size);
  if (slices.size() != 1) return std::nullopt;
  const auto file = slices.front().file_index;
  // Plain files only: pad files, links and files with attributes the engine sets are its own.
  if (fs.file_flags(file) != lt::file_flags_t{}) return std::nullopt;
  // A file not wanted is kept in the engine's part file.
  if (file < s.priorities.end_index() && s.priorities[file] == lt::dont_download) return std::nullopt;
  Piece p;
  if (const auto r = s.renames.find(file); r != s.renames.end()) {
    const std::filesystem::path name(r->second);
    p.path = name.is_absolute() ? name.string() : (std::filesystem::path(s.save_path) / name).string();
  } else {
    p.path = s.names->file_path(file, s.save_path);
  }
  p.file = file;
  p.file_offset = slices.front().offset;
  p.size = size;
  p.data.reset(new char[static_cast<std::size_t>(size)]);
  p.have.assign(static_cast<std::size_t>((size + kBlock - 1) / kBlock), false);
  return p;
}

bool WholePieces::write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                        const std::shared_ptr<lt::disk_observer>& o, std::function<void(const lt::storage_error&)>& handler,
                        bool& exceeded) {
  const auto s = storages.find(storage);
  if (s == storages.end()) return false;
  const Key key{storage, r.piece};
  if (passed.contains(key)) return false;
  auto it = held.find(key);
  if (it == held.end()) {
    auto piece = start_piece(s->second, r.piece);
    if (!piece) {
      passed.insert(key);
      return false;
    }
    buffered += piece->size;
    it = held.emplace(key, std::move(*piece)).first;
  }
  Piece& p = it->second;
  // The engine writes only the blocks it asked for: 16 KiB each at a 16 KiB boundary, the last
  // one of a piece shorter. Anything else is refused as a failed write rather than half kept.
  const bool block = r.start >= 0 && r.start % kBlock == 0 && r.length > 0 && r.start + r.length <= p.size &&
                     (r.length == kBlock || r.start + r.length == p.size);
  if (!block) {
    auto h = std::move(handler);
    boost::asio::post(ios, [h = std::move(h), e = failure(EINVAL, p.file, lt::operation_t::file_write)] {
      if (h) h(e);
    });
    exceeded = false;
    return true;
  }
  std::memcpy(p.data.get() + r.start, buf, static_cast<std::size_t>(r.length));
  auto have = p.have[static_cast<std::size_t>(r.start / kBlock)];
  if (!have) ++p.blocks;
  have = true;
  p.written.push_back(std::move(handler));
  // While more than the limit waits for our threads, the peer stops reading until half of it has
  // been written, as with the engine's own queue. Only pieces handed to the threads count: they
  // are written whatever the peers do, where a piece still being received may need the very
  // peers that would wait.
  exceeded = queued > limit();
  if (exceeded && o) waiting.push_back(o);
  return true;
}

bool WholePieces::hash(lt::storage_index_t storage, lt::piece_index_t piece, bool v1_only,
                       std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>& handler) {
  const Key key{storage, piece};
  passed.erase(key);  // hashed, the piece either is had or starts again
  const auto it = held.find(key);
  if (it == held.end() || !v1_only || it->second.blocks != static_cast<int>(it->second.have.size())) return false;
  Job job;
  job.key = key;
  job.piece = std::move(it->second);
  held.erase(it);
  job.hashed = std::move(handler);
  submit(std::move(job));
  return true;
}

void WholePieces::flush_piece(lt::storage_index_t storage, lt::piece_index_t piece, std::function<void()> then) {
  const auto s = storages.find(storage);
  if (s == storages.end()) {
    then();
    return;
  }
  if (const auto it = held.find({storage, piece}); it != held.end()) {
    const auto key = it->first;
    auto piece = std::move(it->second);
    held.erase(it);
    submit(key, std::move(piece));
  }
  after_writes(s->second, std::move(then));
}

bool WholePieces::settled(lt::storage_index_t storage, lt::piece_index_t piece) const {
  const auto s = storages.find(storage);
  return s == storages.end() || (s->second.writing == 0 && !held.contains({storage, piece}));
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
  for (auto it = held.begin(); it != held.end();) {
    if (it->first.first != storage) {
      ++it;
      continue;
    }
    const auto key = it->first;
    auto piece = std::move(it->second);
    it = held.erase(it);
    submit(key, std::move(piece));
  }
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

void WholePieces::submit(Key key, Piece piece) {
  Job job;
  job.key = key;
  job.piece = std::move(piece);
  submit(std::move(job));
}

void WholePieces::submit(Job job) {
  queued += job.piece.size;
  if (const auto s = storages.find(job.key.first); s != storages.end()) {
    ++s->second.writing;
    job.generation = s->second.generation;
  }
  {
    std::lock_guard lock(mutex);
    if (!stopping) {
      queue.push_back(std::move(job));
      wake.notify_one();
      return;
    }
  }
  // After the threads have stopped: here, and its end as any other's.
  auto done = run(job);
  post_finish(std::move(job), done);
}

void WholePieces::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    auto done = run(job);
    post_finish(std::move(job), done);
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

WholePieces::Done WholePieces::run(Job& job) {
  Done done;
  auto& p = job.piece;
  if (job.hashed) done.digest = lt::hasher(p.data.get(), p.size).final();
  int fd = ::open(p.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p.path).parent_path(), ec);
    fd = ::open(p.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    done.error = failure(errno, p.file, lt::operation_t::file_open);
    return done;
  }
  int err = 0;
  {
    std::lock_guard lock(write_lock);
    // The blocks held, each run of them in one write (all of the piece when it is complete).
    const auto blocks = p.have.size();
    for (std::size_t first = 0; first < blocks && err == 0;) {
      if (!p.have[first]) {
        ++first;
        continue;
      }
      auto last = first;
      while (last < blocks && p.have[last]) ++last;
      const auto start = static_cast<std::int64_t>(first) * kBlock;
      const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(last) * kBlock, p.size);
      err = write_all(fd, p.data.get() + start, end - start, p.file_offset + start);
      first = last;
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) done.error = failure(err, p.file, lt::operation_t::file_write);
  return done;
}

void WholePieces::finish(Job job, const Done& done) {
  buffered -= job.piece.size;
  queued -= job.piece.size;
  wake_peers();
  for (auto& h : job.piece.written)
    if (h) h(done.error);
  if (job.hashed) job.hashed(job.key.second, done.digest, done.error);
  const auto s = storages.find(job.key.first);
  if (s == storages.end() || s->second.generation != job.generation || --s->second.writing > 0) return;
  auto then = std::move(s->second.when_written);
  s->second.when_written.clear();
  for (auto& f : then) f();
}

void WholePieces::write_now(Piece piece) {
  Job job;
  job.piece = std::move(piece);
  const auto done = run(job);
  buffered -= job.piece.size;
  boost::asio::post(ios, [written = std::move(job.piece.written), error = done.error]() mutable {
    for (auto& h : written)
      if (h) h(error);
  });
}

void WholePieces::abort() {
  stop_threads();
  for (auto& [key, piece] : held) write_now(std::move(piece));
  held.clear();
  passed.clear();
}

}  // namespace velloran::torrent
