// The hashing: a piece whose blocks all came here has its version-1 hash made from its runs in
// order, each fed as it goes to the disk; a run written ahead of the hash is read back when the
// hash reaches it. Any other piece the engine hashes itself, from the disk, once nothing of it
// is held or out.
#include "torrent/whole_pieces.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <libtorrent/operations.hpp>

namespace velloran::torrent {
namespace {

// A run written ahead of the hash is read back in pieces of this size.
constexpr int kReadBack = 64 * 1024;

}  // namespace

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

}  // namespace velloran::torrent
