// The manager's side of torrents: the session cell, the torrent branch of the transfer, the
// seed-ratio watch, and the torrent pieces of pause, removal and shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "manager/operations.h"
#include "torrent/session.h"

namespace velloran {

inline constexpr std::string_view kClientName = "Velloran 1.0.1";
inline constexpr std::uint64_t kMaxTorrentFileBytes = 20'971'520;

struct TorrentSessionResult {
  std::shared_ptr<torrent::Session> session;
  std::string error;
  torrent::TorrentError error_code = torrent::TorrentError::other;  // of `error`
};

// The shared session, started on first use (concurrent first callers wait for the one start;
// a failed start is tried again by the next caller).
[[nodiscard]] asio::awaitable<TorrentSessionResult> torrent_session(std::shared_ptr<Manager> manager);
// The session when it has been started, else none; never starts it.
[[nodiscard]] std::shared_ptr<torrent::Session> started_torrent_session(Manager& manager);

// The info hashes (40 lower-case hex digits) of the torrents a download list holds: the
// records' own, and those their magnet links name.
[[nodiscard]] std::vector<std::string> owned_torrents(const DownloadList& list);
// The session's start options from the settings and the manager's folders.
[[nodiscard]] torrent::SessionOptions torrent_session_options(const Settings& settings, const Manager& manager);
// The proxy of the settings as the torrent session takes it; none when no proxy applies or the
// bypass list is "*". The session cannot bypass single hosts: every tracker and peer goes
// through the proxy.
[[nodiscard]] torrent::TorrentProxy torrent_proxy(const Settings& settings);
// Sets the running session's two rate limits and its proxy from the settings, when it runs.
void apply_torrent_settings(Manager& manager);

// The engine's file indexes to fetch for a record's file list; none for all files.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> torrent_selection(const std::vector<TorrentFile>& files);
// Copies a snapshot's live figures into the record; true when it also changed what the record
// keeps for good (title, size or file list), not only the figures of the moment.
bool apply_torrent_snapshot(Download& record, const torrent::TorrentSnapshot& snapshot);
// The record's name follows where the torrent's files lie in its folder (`files_at`, empty while
// not known); true when that changed it.
bool follow_torrent_place(Download& record, const std::string& files_at);

// The torrent branch of run_transfer.
[[nodiscard]] asio::awaitable<TransferOutcome> run_torrent_transfer(Download record, std::shared_ptr<Manager> manager,
                                                                    std::shared_ptr<CancelSignal> cancel);
// Ends seeding once the uploaded bytes reach total x ratio.
asio::awaitable<void> watch_seed_ratio(std::string info_hash, std::string id, std::shared_ptr<torrent::Session> session,
                                       std::shared_ptr<Manager> manager, double ratio);
// Pauses a record's torrent (a task of its own, started by a pause of a seeding record).
asio::awaitable<void> torrent_pause_task(std::shared_ptr<Manager> manager, std::optional<std::string> info_hash);
// Removes a torrent record's torrent from the session (and its files when asked).
asio::awaitable<void> remove_torrent_data(std::shared_ptr<Manager> manager, Download record, bool delete_files);
// Saves and stops the session when it was started.
asio::awaitable<void> stop_torrent_session(std::shared_ptr<Manager> manager);

// The body of a .torrent link, or the error sentence and its kind.
struct TorrentBytes {
  std::optional<std::string> bytes;
  std::string error;
  HttpFailure why;
};
// A job passes its cancel signal, so that a pause or removal does not wait for a slow server.
[[nodiscard]] asio::awaitable<TorrentBytes> fetch_torrent_link(std::shared_ptr<HttpClient> client, std::string url,
                                                             std::shared_ptr<CancelSignal> cancel = nullptr);

// The preview of a magnet link (through the session) or of .torrent bytes.
[[nodiscard]] asio::awaitable<torrent::InfoResult> fetch_torrent_metadata(std::shared_ptr<Manager> manager,
                                                                         std::string magnet_or_bytes, bool is_bytes);

// The command that opens a .torrent file picked on disk: {"stored", "preview"} as JSON text, or
// the error sentence.
struct OpenedTorrent {
  std::optional<std::string> json;
  std::string error;
};
[[nodiscard]] OpenedTorrent open_torrent_file(Manager& manager, const std::filesystem::path& path);

// Removes the copies of picked .torrent files in `torrents_dir` that no record of `list` reads
// (a preview that was never added). Only while no preview can be open: at start.
void remove_unused_torrent_copies(const std::filesystem::path& torrents_dir, const DownloadList& list);

// The JSON text of a preview, keys in the order the page reads them.
[[nodiscard]] std::string torrent_info_json(const torrent::TorrentInfo& info, bool with_type);

}  // namespace velloran
