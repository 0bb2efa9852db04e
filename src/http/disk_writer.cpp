/*
 * Moves received bytes into part files through two threads. A BlockWriter gathers bytes into one
 * buffer and queues it with its stream; the writer thread writes blocks in queue order, passes
 * each written range to the flusher thread, reports it, and then lowers the stream's outstanding
 * count. Both drain() and the BlockWriter destructor wait for that count to reach zero. The queue
 * and the spare buffers share one mutex, the flusher's ranges have another, and each stream guards
 * its own count, error and waker.
 */
#include "http/disk_writer.h"

#include <algorithm>
#include <cstring>

#include <asio/this_coro.hpp>

#include "runtime/wakeup.h"

namespace velloran {

struct DiskWriter::Stream {
  std::shared_ptr<PartFile> file;
  BlockWriter::Written written;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t outstanding = 0;
  std::optional<std::string> error;
  std::optional<Wakeup> waker;  // the coroutine waiting in drain()
};

DiskWriter::DiskWriter() {
  // Started in the body, once all members exist: the writer also uses the flush queue, which is
  // declared after `thread`.
  thread = std::thread([this] { run(); });
  flusher = std::thread([this] { run_flusher(); });
}

DiskWriter::~DiskWriter() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  // The writer is joined before the flusher is told to stop, since it still adds ranges while it
  // empties its queue.
  thread.join();
  {
    std::lock_guard lock(flush_mutex);
    flush_stopping = true;
  }
  flush_changed.notify_all();
  flusher.join();
}

void DiskWriter::run_flusher() {
  for (;;) {
    std::deque<Written> batch;
    {
      std::unique_lock lock(flush_mutex);
      flush_changed.wait(lock, [&] { return !written.empty() || flush_stopping; });
      if (flush_stopping) return;  // what is left is the final flush's
      batch.swap(written);
    }
    // Neighbouring blocks of one file go out as one range.
    while (!batch.empty()) {
      auto w = std::move(batch.front());
      batch.pop_front();
      // Only blocks adjacent in the batch merge: 262144 bytes at 0 followed by 262144 at 262144
      // become one range of 524288.
      while (!batch.empty() && batch.front().file == w.file && batch.front().offset == w.offset + w.size) {
        w.size += batch.front().size;
        batch.pop_front();
      }
      w.file->start_writeback(w.offset, w.size);
    }
  }
}

std::shared_ptr<DiskWriter> DiskWriter::shared() {
  static auto writer = std::make_shared<DiskWriter>();
  return writer;
}

DiskWriter::Buffer DiskWriter::take_buffer() {
  {
    std::lock_guard lock(mutex);
    if (!spare.empty()) {
      auto buffer = std::move(spare.back());
      spare.pop_back();
      return buffer;
    }
  }
  return Buffer(new char[block_size]);
}

void DiskWriter::submit(std::shared_ptr<Stream> stream, Buffer buffer, std::size_t size, std::uint64_t offset) {
  {
    std::lock_guard lock(stream->mutex);
    // Counted before the block is queued; otherwise the writer could finish it first and take the
    // unsigned count below zero.
    ++stream->outstanding;
  }
  {
    std::lock_guard lock(mutex);
    queue.push_back({std::move(stream), std::move(buffer), size, offset});
  }
  changed.notify_all();
}

bool DiskWriter::has_room() {
  std::lock_guard lock(mutex);
  return queue.size() < max_queued;
}

void DiskWriter::when_room(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex);
    // Checked under the mutex that guards the queue, so a waiter is added only while the queue
    // still has to shrink past half, where run() collects it.
    if (queue.size() >= max_queued && !stopping) {
      room_waiters.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

void DiskWriter::run() {
  for (;;) {
    Job job;
    std::vector<std::function<void()>> ready;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !queue.empty() || stopping; });
      // Blocks still queued at shutdown are written: they were received and counted on.
      if (queue.empty()) return;
      job = std::move(queue.front());
      queue.pop_front();
      // Half empty before the held bodies go on, so that they do not stop and start at every block.
      if (queue.size() <= max_queued / 2) ready.swap(room_waiters);
    }
    // Called with the mutex released, because a callback may come back into has_room() or
    // submit(), which lock it.
    for (auto& r : ready) r();
    auto& stream = *job.stream;
    bool skip;
    {
      std::lock_guard lock(stream.mutex);
      // After a failure the stream's later blocks skip the write but still return their buffer and
      // lower the count, so waiters are released and the first error stays.
      skip = stream.error.has_value();
    }
    if (!skip) {
      std::string error;
      if (stream.file->write_at(job.buffer.get(), job.size, job.offset, error)) {
        // Written blocks go on to the disk while the download runs: a durable end then costs
        // only what is still in flight, not a flush of the whole file.
        {
          std::lock_guard lock(flush_mutex);
          written.push_back({stream.file, job.offset, job.size});
        }
        flush_changed.notify_one();
        // Runs before the count drops, so once drain() returns no callback is pending. Destroying
        // the stream's BlockWriter from inside it would wait forever.
        if (stream.written) stream.written(job.offset, job.size);
      } else {
        std::lock_guard lock(stream.mutex);
        stream.error = "Disk write failed: " + error;
      }
    }
    {
      std::lock_guard lock(mutex);
      // A few spare blocks are kept; the rest go back to the system.
      if (spare.size() < max_queued) spare.push_back(std::move(job.buffer));
    }
    std::optional<Wakeup> waker;
    {
      std::lock_guard lock(stream.mutex);
      if (--stream.outstanding == 0) {
        waker = stream.waker;
        stream.idle.notify_all();
      }
    }
    if (waker) waker->notify();
  }
}

BlockWriter::BlockWriter(std::shared_ptr<DiskWriter> d, std::shared_ptr<PartFile> file, Written written)
    : disk(std::move(d)), stream(std::make_shared<DiskWriter::Stream>()) {
  stream->file = std::move(file);
  stream->written = std::move(written);
}

BlockWriter::~BlockWriter() {
  submit();
  std::unique_lock lock(stream->mutex);
  stream->idle.wait(lock, [&] { return stream->outstanding == 0; });
}

void BlockWriter::append(std::uint64_t at, std::span<const char> bytes) {
  while (!bytes.empty()) {
    // A full block stays here until more bytes or a submit come. With 200000 bytes held from
    // offset 0, 100000 more at 200000 add 62144 to fill the block; the other 37856 start a new one
    // at 262144.
    if (used > 0 && (at != offset + used || used == DiskWriter::block_size)) submit();
    if (!buffer) buffer = disk->take_buffer();
    if (used == 0) {
      offset = at;
      // Set by a block's first bytes only, so a steady trickle cannot keep putting off the age
      // limit.
      started = std::chrono::steady_clock::now();
    }
    const auto n = std::min(bytes.size(), DiskWriter::block_size - used);
    std::memcpy(buffer.get() + used, bytes.data(), n);
    used += n;
    at += n;
    bytes = bytes.subspan(n);
  }
}

void BlockWriter::submit() {
  if (used == 0) return;
  disk->submit(stream, std::move(buffer), used, offset);
  used = 0;
}

void BlockWriter::submit_if_due(std::chrono::steady_clock::time_point now) {
  if (used == DiskWriter::block_size || (used > 0 && now - started >= max_age)) submit();
}

asio::awaitable<void> BlockWriter::drain() {
  submit();
  Wakeup wake(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(stream->mutex);
    if (stream->outstanding == 0) co_return;
    // Stored under the same lock as the zero check, so the writer's last decrement is either seen
    // here or finds the waker.
    stream->waker = wake;
  }
  for (;;) {
    co_await wake.wait();
    std::lock_guard lock(stream->mutex);
    if (stream->outstanding == 0) {
      stream->waker.reset();
      co_return;
    }
  }
}

std::optional<std::string> BlockWriter::error() const {
  std::lock_guard lock(stream->mutex);
  return stream->error;
}

}  // namespace velloran
