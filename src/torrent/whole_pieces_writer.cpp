// The writer threads and their writes: runs handed over go through their piece's hash in order
// (whole_pieces_hash.cpp) and then to the file in writes of 64 KiB; their ends come back to the
// engine's network thread, which tells the engine and hands over what became due.
#include "torrent/whole_pieces.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>

namespace velloran::torrent {
namespace {

// A run goes to the file in writes of at most this many bytes. The kernel sizes the page cache's
// folios by the write, and large folios need free memory in large blocks: right after another
// program's file of small writes had been deleted, the folios of 1 MiB writes came from memory a
// virtual machine had handed back to its host, and readying it again took half the download's
// CPU (1 GiB in 2.8-3.9 s and 4-5 s of CPU instead of 0.9 s and 1.7 s). Writes of 64 KiB take
// the pages just freed, at sixteen system calls a run.
constexpr std::int64_t kWriteChunk = 64 * 1024;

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

lt::storage_error WholePieces::failure(int err, lt::file_index_t file, lt::operation_t op) {
  return lt::storage_error(lt::error_code(err, lt::system_category()), file, op);
}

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
