// The program's one BitTorrent session, as the task runtime uses it: the engine's operations as
// awaitables, its alerts handled on a strand of the blocking pool after the engine's wake-up.
// Free of the engine's types (see engine.h for why).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "torrent/types.h"

namespace velloran {
class Runtime;
}

namespace velloran::torrent {

class Engine;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the engine; none with the error text when it cannot start.
  [[nodiscard]] static std::shared_ptr<Session> start(const SessionOptions& options, TorrentTimes times,
                                                      Runtime& runtime, std::string& error);
  ~Session();

  const TorrentTimes times;

  // Awaitables: must be awaited on a strand.
  [[nodiscard]] asio::awaitable<AddOutcome> add(AddSpec spec);
  [[nodiscard]] asio::awaitable<void> remove(std::string info_hash, bool delete_files);
  // A magnet link's preview, within times.metadata_limit.
  [[nodiscard]] asio::awaitable<InfoResult> fetch_metadata(std::string magnet);
  // Saves every torrent and the session state, then stops the engine.
  [[nodiscard]] asio::awaitable<void> stop();

  // Quick calls into the engine's thread.
  // The torrent's figures. The file list comes along only when its revision is not
  // `files_known` (0: the caller holds none; kWithoutFiles: never): a torrent of many files
  // is polled without copying its list each time.
  [[nodiscard]] std::optional<TorrentSnapshot> stats(std::string_view info_hash, std::uint64_t files_known = 0);
  void pause(std::string_view info_hash);
  void resume_if_paused(std::string_view info_hash);
  // `changed` runs (on the alert strand) whenever the torrent finishes or fails, for as long as
  // the returned handle lives; an empty handle when the session does not hold the torrent. See
  // Engine::watch.
  [[nodiscard]] std::shared_ptr<void> watch(std::string_view info_hash, std::function<void()> changed);
  [[nodiscard]] InfoResult info_for_bytes(std::string_view bytes);
  void set_limits(std::uint64_t download, std::uint64_t upload);
  void set_proxy(const TorrentProxy& proxy);
  void checkpoint();
  // True once stop() has begun; every operation then answers kSessionStopped or does nothing.
  [[nodiscard]] bool is_stopped() const { return stopped; }

  Session(std::shared_ptr<Engine> engine, TorrentTimes times, Runtime& runtime);

 private:
  std::shared_ptr<Engine> engine;
  Runtime& runtime;
  std::atomic<bool> stopped{false};
};

}  // namespace velloran::torrent
