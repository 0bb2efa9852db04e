// What is held and when it is due: the blocks of a piece kept in runs in memory, which run may go
// to the writer threads when, which piece is given up to the engine's own disk I/O, and what
// waits for a piece or a storage to have nothing held or out.
#include "torrent/whole_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/operations.hpp>

namespace velloran::torrent {
namespace {

// A held piece goes to the threads in runs of this many bytes: large enough for its writes to
// cost about what the writes of the whole piece would, small enough that a piece of 16 MiB is
// never all in memory.
constexpr int kRun = 1024 * 1024;
constexpr int kRunBlocks = kRun / WholePieces::kBlock;

}  // namespace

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

}  // namespace velloran::torrent
