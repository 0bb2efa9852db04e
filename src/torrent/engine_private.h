// The engine's state behind Engine: the session, our own maps of its torrents, and the waiters
// of its completions. Private to the torrent module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/engine_private.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <algorithm>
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
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "torrent/engine.h"
#include "torrent/layout.h"
#include "torrent/storage_gate.h"

namespace velloran::torrent {

inline constexpr std::string_view kStateFile = "session.state";
inline constexpr std::string_view kResumeExtension = ".resume";

// The names a torrent may be keyed by (Impl::keys): its version-1 hash and its best one (a
// hybrid's version-2 hash, cut to 20 bytes), as text.
inline std::vector<std::string> names_of(const lt::info_hash_t& hashes) {
  std::vector<std::string> out;
  if (hashes.has_v1()) out.push_back(hash_hex(hashes.v1));
  if (const auto best = hash_hex(hashes.get_best()); std::find(out.begin(), out.end(), best) == out.end())
    out.push_back(best);
  return out;
}
inline bool names(const lt::info_hash_t& hashes, std::string_view key) {
  const auto all = names_of(hashes);
  return std::find(all.begin(), all.end(), key) != all.end();
}

// A saved state file's bytes (platform::FileOps::read_file); none when it is missing or unreadable.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// The name a torrent's folder (or its one file) takes in `place` (placed_root): the record's own
// name as it is, and any other (the torrent's own name, a name given extended) only where neither
// a file or folder on the disk nor another download's promise is.
std::string choose_root(const Layout& layout, const std::string& given, const std::filesystem::path& place,
                        const std::vector<std::filesystem::path>& reserved);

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
  // Each torrent's key in the maps below and the name of its saved state, fixed when it enters
  // the session: the hash its add named it by (the one the record keeps), or the name of the
  // saved state it was restored from. The engine's own best hash can change under it: a hybrid
  // torrent added by the magnet of its version-1 hash learns its version-2 hash with the
  // metadata, and from then on the engine names it by that.
  std::map<lt::torrent_handle, std::string> keys;
  std::map<std::string, Layout> layouts;  // by key
  std::map<std::string, std::vector<std::uint64_t>> pending_selection;  // magnets before their metadata
  // The name each torrent's own folder (or its one file) was given by its add, by key (kept in
  // its saved state); none: the torrent's own name, as every torrent saved before had it.
  std::map<std::string, std::string> roots;
  // The name its folder (or its one file) has under the save path, known once its metadata
  // is, or once a name was given; empty before.
  std::string root_of(const std::string& hash, const lt::torrent_handle& h);
  // Magnets waiting for their metadata, by key: the folder their files go to once their names
  // are known and a free place for them is chosen, and the paths promised there to other
  // downloads. Until then such a torrent's save path is a folder of its own (waiting_dir), so that
  // nothing the engine does before (a rename of the torrent's files, a look at them) can reach a
  // file of that folder: one of the user's may lie where the torrent's own name leads.
  std::map<std::string, std::filesystem::path> destinations;
  std::map<std::string, std::vector<std::filesystem::path>> reserved_at_destination;
  // Placed and on its way there (its move asked, not yet done): a state saved meanwhile may
  // still name the waiting folder as its save path, and its restore goes by this instead.
  std::map<std::string, std::filesystem::path> moving;
  std::filesystem::path waiting_dir(const std::string& hash) const { return options.state_dir / "waiting" / hash; }
  // Where the record keeps the torrent: its destination while it waits, else its save path.
  std::string place_of(const std::string& hash, const lt::torrent_handle& h) const;
  struct Refusal {
    TorrentError code = TorrentError::other;
    std::string text;
  };
  std::map<std::string, Refusal> refused;  // torrents refused after their metadata
  // Torrents stopped by a failed write (a full disk, most often), with the system's reason, until
  // their next resume. The engine itself only stops downloading then and goes on seeding what it
  // has (upload mode): a download that waits for nothing, and says nothing.
  struct WriteFailure {
    std::optional<std::string> reason;  // while stopped
    // Its last resume after one: the engine's word on a write from before is old news.
    lt::time_point resumed{};
  };
  std::map<std::string, WriteFailure> write_failures;
  // Torrents stopped by an error and asked to go on: the writes and hashes that were under way
  // when they stopped may still fail after that (each failure stops the torrent again), so they
  // go on once the engine's disk has ended everything of theirs (`flush_cache`, then its
  // cache_flushed_alert). Meanwhile a snapshot shows no error.
  std::set<std::string> resuming;
  // Clears the torrent's errors and sets it going.
  void go_on(const lt::torrent_handle& h, const std::string& hash);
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
    // The engine's part file of a torrent removed without its files: it lies in the save path
    // (beside the user's own files there) and is the torrent's, not the user's.
    std::vector<std::filesystem::path> part_files;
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
  // Asks the engine for these priorities and keeps them as the selection a snapshot shows: the
  // engine applies them later, on its disk thread, and a snapshot that read them back from the
  // engine in between would show the old selection under the new revision.
  void prioritize(const lt::torrent_handle& h, Layout& layout, std::vector<lt::download_priority_t> priorities);

  lt::torrent_handle find(std::string_view hash) const;
  // The torrent's key (above); the engine's best hash for one that has none.
  std::string key(const lt::torrent_handle& h) const;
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
