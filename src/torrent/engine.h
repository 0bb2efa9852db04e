// The BitTorrent engine behind one plain interface: the only header of the engine's side, free
// of its types and of any event loop. Completions are callbacks; they run inside
// handle_alerts(), which the owner calls (on its own thread, one call at a time) after the
// wake-up it gave with set_wake(). The wake-up itself runs on the engine's thread and must only
// post. See src/torrent/DESIGN.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/types.h"

namespace velloran::torrent {

// One file of a torrent as an add of it lays it out: its path under the download folder (the
// torrent's own folder included), whether the engine makes it at all (an empty file, or one it
// writes), and whether the torrent declares it a link. Pad files are left out.
struct LaidOutFile {
  std::uint64_t index = 0;  // the engine's file index
  std::string path;
  bool made = false;
  bool link = false;
};

// What an add of these .torrent bytes, every file selected, tells the engine to lay out; none
// with `error` set when the torrent is refused. For checks of the layout (the fuzz target).
[[nodiscard]] std::vector<LaidOutFile> layout_for_add(std::string_view bytes, std::string& error);

class Engine {
 public:
  // Starts the session and restores the torrents saved in `state_dir`, each paused. None with
  // the error text when the session cannot start.
  [[nodiscard]] static std::shared_ptr<Engine> create(const SessionOptions& options, TorrentTimes times,
                                                      std::string& error);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_wake(std::function<void()> wake);
  // Pops the pending alerts and acts on them; runs completions. One call at a time.
  void handle_alerts();

  // Blocks briefly (a call into the engine's thread).
  [[nodiscard]] AddOutcome add(const AddSpec& spec);
  // The file list only when its revision differs from `files_known` (Session::stats).
  [[nodiscard]] std::optional<TorrentSnapshot> stats(std::string_view info_hash, std::uint64_t files_known = 0);
  void pause(std::string_view info_hash);
  void resume_if_paused(std::string_view info_hash);
  // Calls `changed` from handle_alerts whenever the torrent finishes or fails, so that a poll
  // waiting for either can look at once instead of at its next turn. Returns the watch's id, 0
  // when the session does not hold the torrent (nothing will be called). unwatch ends it; a call
  // already on its way may still come after, so `changed` must stay safe to call (a posting
  // wake-up is).
  [[nodiscard]] std::uint64_t watch(std::string_view info_hash, std::function<void()> changed);
  void unwatch(std::uint64_t id);
  // Removes the torrent (and its files); `done` once the engine has done it, at once for an
  // unknown torrent.
  void remove(std::string_view info_hash, bool delete_files, std::function<void()> done);
  // The preview of a magnet link: a temporary add in upload mode, removed when the metadata
  // has come or the fetch is cancelled. `done` runs exactly once; cancel_fetch makes it run
  // with the time-out sentence. Returns the fetch's id.
  std::uint64_t fetch_metadata(const std::string& magnet, std::function<void(InfoResult)> done);
  void cancel_fetch(std::uint64_t id);
  // The preview of .torrent bytes; the session's own selection when it holds the torrent.
  [[nodiscard]] InfoResult info_for_bytes(std::string_view bytes);
  void set_limits(std::uint64_t download, std::uint64_t upload);
  // The proxy for every later connection (and DHT on or off with it).
  void set_proxy(const TorrentProxy& proxy);
  // Saves the resume data of the torrents that changed, at most every resume_save_interval.
  void checkpoint();
  // Pauses the session and saves every torrent's resume data and the session state; `done`
  // once all is written (or at once when nothing is to be saved).
  void save_all(std::function<void()> done);
  // Ends the session; blocks until the engine has stopped.
  void close();

 private:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace velloran::torrent
