// The engine's state behind Engine: the session, our own maps of its torrents, and the waiters
// of its completions. Private to the torrent module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/engine_private.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "torrent/engine.h"
#include "torrent/layout.h"
#include "torrent/storage_gate.h"

namespace velloran::torrent {

inline constexpr std::string_view kStateFile = "session.state";
inline constexpr std::string_view kResumeExtension = ".resume";

// A saved state file's bytes (platform::FileOps::read_file); none when it is missing or unreadable.
std::optional<std::string> read_whole(const std::filesystem::path& path);

struct Engine::Impl {
  SessionOptions options;
  TorrentTimes times;
  // Before the session: its disk I/O holds a reference.
  std::shared_ptr<StorageGate> gate = std::make_shared<StorageGate>();
  std::unique_ptr<lt::session> session;
  // Held shared by every call that reaches the engine and exclusively by close(): no call runs
  // into a session being torn down, and one that comes after finds none and says so.
  std::shared_mutex alive;

  std::mutex mutex;
  std::map<std::string, Layout> layouts;  // by info hash
  std::map<std::string, std::vector<std::uint64_t>> pending_selection;  // magnets before their metadata
  struct Refusal {
    TorrentError code = TorrentError::other;
    std::string text;
  };
  std::map<std::string, Refusal> refused;  // torrents refused after their metadata
  // Magnets added before their metadata came: held in upload mode (no data is written) until
  // their names have been checked.
  std::set<std::string> unchecked;
  std::set<std::string> probes;                // temporary upload-mode adds
  std::set<std::string> leaving_probes;        // removed, not yet gone from the session
  struct Fetch {
    std::string hash;
    std::function<void(InfoResult)> done;
  };
  std::map<std::uint64_t, Fetch> fetches;
  std::uint64_t next_fetch = 1;
  struct DeleteWaiter {
    std::string hash;
    bool files = false;
    std::function<void()> done;
  };
  std::vector<DeleteWaiter> delete_waiters;
  struct Watch {
    lt::torrent_handle handle;
    std::function<void()> changed;
  };
  std::map<std::uint64_t, Watch> watches;
  std::uint64_t next_watch = 1;
  // The watches of this torrent, to run once the alerts are handled.
  void changed(const lt::torrent_handle& h, std::vector<std::function<void()>>& later) const {
    for (const auto& [id, w] : watches)
      if (w.handle == h) later.push_back(w.changed);
  }
  int outstanding_saves = 0;
  std::vector<std::function<void()>> save_waiters;
  std::chrono::steady_clock::time_point last_checkpoint{};
  std::uint64_t last_revision = 0;

  // A layout that is new, or whose torrent's file selection just changed, gets a revision of
  // its own, so that the next snapshot carries the file list again.
  void revise(Layout& layout) { layout.revision = ++last_revision; }

  lt::torrent_handle find(std::string_view hash) const;
  void write_state();
  std::filesystem::path resume_path(const std::string& hash) const;

  // The engine's resume data with what only we know of the torrent added.
  std::vector<char> resume_bytes(const lt::add_torrent_params& params, const std::string& hash) const;

  // Layout of a torrent the session holds (its metadata known); cached.
  Layout* layout_for(const std::string& hash, const lt::torrent_handle& h);

  void apply_metadata(const lt::torrent_handle& h, std::vector<std::function<void()>>& later);

  // A restored torrent takes this start's settings, as a new one would: the extra trackers that
  // are off go (their saved list cannot tell a torrent's own tracker from ours, so a torrent that
  // names one of ours itself loses it too), missing ones come unless the torrent is private, and
  // the peer limit is the current one.
  void apply_start_settings(lt::add_torrent_params& atp) const;

  // True when the download list holds the saved torrent, by either of its info hashes.
  bool owned(const lt::add_torrent_params& atp) const;

  // Restores the torrents saved in the state folder, paused: each record's own job resumes its
  // torrent.
  void restore_saved();

  void finish_save(std::vector<std::function<void()>>& later);
};

}  // namespace velloran::torrent
