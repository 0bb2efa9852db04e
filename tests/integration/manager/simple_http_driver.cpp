/*
 * Fetches one URL in a single request and streams the body to disk, with the result given as an
 * HttpOutcome. The coroutine picks a start position from the stored segments, sends the request,
 * then decides from the answer whether the bytes on disk can be kept. Only then does it open the
 * part file and publish segment, file and figures in the shared LiveTransfer. From there FileSink
 * takes over, moving the file offset and the live position together for each chunk. The mutexes of
 * LiveTransfer are held in short blocks, never across a co_await.
 */
#include "simple_http_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "http/client.h"
#include "http/error_text.h"
#include "http/probe.h"
#include "http/request.h"
#include "manager/manager.h"

namespace velloran::testing {

namespace {

struct FileSink : BodySink {
  int fd;
  std::uint64_t offset;
  LiveTransfer& live;
  bool write_failed = false;
  FileSink(int fd, std::uint64_t offset, LiveTransfer& live) : fd(fd), offset(offset), live(live) {}
  // One pwrite may take only part of the chunk, so the loop goes on from what was written: 10
  // bytes at offset 100 with 4 taken continue at 104. The live figures move only after the whole
  // chunk is written, so they never run ahead of the file.
  ChunkVerdict on_chunk(std::span<const char> chunk) override {
    std::size_t written = 0;
    while (written < chunk.size()) {
      const auto w = ::pwrite(fd, chunk.data() + written, chunk.size() - written, static_cast<off_t>(offset + written));
      if (w <= 0) {
        write_failed = true;
        return ChunkVerdict::stop();
      }
      written += static_cast<std::size_t>(w);
    }
    offset += chunk.size();
    {
      std::lock_guard lock(live.segments_mutex);
      if (!live.segments.empty()) live.segments.front().pos = offset;
    }
    live.downloaded.store(offset);
    return ChunkVerdict::take();
  }
};

}  // namespace

asio::awaitable<HttpOutcome> simple_http_download(HttpTransfer t) {
  auto& live = *t.live;
  const bool resume = !t.segments.empty() && t.total != 0 && std::filesystem::exists(t.part_path);
  std::uint64_t pos = 0;
  // The first incomplete segment gives the position: with 0-499 complete and 500-999 at 700, the
  // request starts at 700. Everything after it is fetched again, even where a later segment had
  // progress. If all are complete, pos stays 0.
  if (resume)
    for (const auto& s : t.segments)
      if (!s.complete()) {
        pos = s.pos;
        break;
      }
  RequestFields fields{t.user_agent, t.cookies, t.headers};
  auto sent = co_await t.client->send(request_headers(fields, t.url, ByteRange{pos, std::nullopt}, t.url), t.cancel);
  if (sent.cancelled) co_return HttpOutcome{HttpOutcome::Kind::cancelled};
  if (sent.error) co_return HttpOutcome{HttpOutcome::Kind::failed, 0, request_error_text(*sent.error)};
  const auto& head = sent.response->head();
  if (head.status == 404 || head.status == 410)
    co_return HttpOutcome{HttpOutcome::Kind::failed, 0, "File not found on the server (404)."};
  if (head.status != 200 && head.status != 206)
    co_return HttpOutcome{HttpOutcome::Kind::failed, 0, "Server answered " + std::to_string(head.status)};
  const auto probe = probe_response(head);
  // A 200 answer carries the whole body, and a different total means another file, so in both
  // cases the stored progress is dropped and the file is truncated on opening.
  const bool keep = resume && head.status == 206 && probe.total == t.total;
  if (!keep) pos = 0;
  const std::uint64_t total = probe.total.value_or(0);
  if (auto* manager = t.manager.get())
    update_download(*manager->store, t.id, [&](Download& d) {
      // An unknown total (0) leaves the record's earlier one in place.
      if (total) d.total = total;
      d.resumable = probe.resumable;
      d.etag = probe.etag;
    });
  const int fd = ::open(t.part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (keep ? 0 : O_TRUNC), 0600);
  if (fd < 0) co_return HttpOutcome{HttpOutcome::Kind::failed, 0, "Cannot create file: " + std::string(strerror(errno))};
  // This local share keeps the PartFile alive while the sink writes through the bare descriptor,
  // whatever happens to live.part_file.
  auto file = std::make_shared<PartFile>(fd);
  {
    std::lock_guard lock(live.segments_mutex);
    live.segments.clear();
    // Segment ends are inclusive: a total of 1000 resumed at 400 becomes 0 to 999 with pos 400.
    // Without a total there is no segment, and on_chunk then updates only the byte count.
    if (total) live.segments.push_back({0, total - 1, pos, true});
  }
  {
    std::lock_guard lock(live.part_file_mutex);
    live.part_file = file;
  }
  live.total.store(total);
  live.resumable.store(total != 0);
  live.downloaded.store(pos);
  live.connections.store(1);
  FileSink sink(fd, pos, live);
  const auto end = co_await sent.response->read_body(sink, std::nullopt, t.cancel);
  live.connections.store(0);
  (void)file->flush();
  // Checked before the switch, since a stop asked for by the sink would otherwise be reported as a
  // stalled connection.
  if (sink.write_failed) co_return HttpOutcome{HttpOutcome::Kind::failed, 0, "Disk write failed: no space"};
  switch (end.kind) {
    case BodyEnd::Kind::cancelled:
      co_return HttpOutcome{HttpOutcome::Kind::cancelled};
    case BodyEnd::Kind::failed:
      co_return HttpOutcome{HttpOutcome::Kind::failed, 0, request_error_text(end.error)};
    case BodyEnd::Kind::stalled:
    case BodyEnd::Kind::stopped:
      co_return HttpOutcome{HttpOutcome::Kind::failed, 0, "Connection stalled"};
    case BodyEnd::Kind::complete:
      break;
  }
  // A body can end normally and still be short: 600 of 1000 bytes is a failure. With no known
  // total, the end of the body is taken as the end of the file.
  if (total && sink.offset != total)
    co_return HttpOutcome{HttpOutcome::Kind::failed, 0,
                          "Connection closed early (" + std::to_string(sink.offset) + " of " + std::to_string(total) +
                              " bytes)"};
  {
    std::lock_guard lock(live.part_file_mutex);
    live.part_file.reset();
  }
  co_return HttpOutcome{HttpOutcome::Kind::done, sink.offset};
}

}  // namespace velloran::testing
