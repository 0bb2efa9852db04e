// What the program sees of a torrent, without the engine's types: the preview before adding,
// the live figures while it runs, the session's start options and the add request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/parts.h"

namespace velloran::torrent {

// The preview of a torrent: name, info hash (40 lower-case hex digits), total bytes and files.
// Pad files of hybrid torrents are never listed; `index` is the engine's own file index.
struct TorrentInfo {
  std::string name;
  std::string infoHash;
  std::uint64_t total = 0;
  std::vector<TorrentFile> files;
  friend bool operator==(const TorrentInfo&, const TorrentInfo&) = default;
};

// One torrent at one moment, as the transfer and the seed-ratio watch read it.
// What went wrong with a torrent, apart from the text the user reads: decisions are made on this.
// `other` is no error, or one the program does not name itself (the engine's own words, a file
// that is no torrent): its text says what. error_sentence gives the others' text.
enum class TorrentError { other, hostile_paths, too_deep, nothing_selected, no_such_file, session_stopped, metadata_timeout };

struct TorrentSnapshot {
  // The file list with its selection; empty while the metadata is unknown, and also when the
  // caller said it holds the list of this `files_revision` already (see Session::stats).
  std::vector<TorrentFile> files;
  // Changes whenever the file list or its selection does; 0 while the metadata is unknown.
  std::uint64_t files_revision = 0;
  std::optional<std::string> name;
  // Its folder (or its one file) in the save path; empty while a magnet's name is not known.
  std::string files_at;
  std::optional<std::string> error;
  TorrentError error_code = TorrentError::other;  // of `error`
  std::uint64_t total = 0;     // bytes wanted
  std::uint64_t progress = 0;  // bytes wanted, downloaded and checked
  std::uint64_t uploaded = 0;  // all-time upload
  std::uint64_t download_speed = 0;  // bytes per second
  std::uint64_t upload_speed = 0;
  std::uint32_t peers = 0;
  bool finished = false;
  bool paused = false;
  // The metadata is known: a total of 0 then means that the chosen files hold no bytes, not
  // that their size is still unknown.
  bool has_metadata = false;
};

// The proxy the session's trackers and peers go through. The engine speaks HTTP CONNECT, SOCKS4
// and SOCKS5 to it; only SOCKS5 carries UDP (DHT, UDP trackers), so behind the others those stay
// off rather than going around the proxy.
struct TorrentProxy {
  enum class Kind { none, http, socks4, socks5 };
  Kind kind = Kind::none;
  std::string host;  // a name or an address, IPv6 without brackets
  std::uint16_t port = 0;
  std::string user;  // plain text; empty for none
  std::string password;
  [[nodiscard]] bool carries_udp() const { return kind == Kind::none || kind == Kind::socks5; }
  friend bool operator==(const TorrentProxy&, const TorrentProxy&) = default;
};

// How the session is started.
struct SessionOptions {
  std::filesystem::path default_dir;  // the engine's default output folder
  std::filesystem::path state_dir;    // session state and resume data (ours to write)
  std::uint16_t listen_port = 0;      // 0: the system chooses
  bool upnp = true;
  bool dht = true;
  std::uint32_t peer_limit = 0;  // per torrent; 0: the engine's default
  std::vector<std::string> extra_trackers;
  // Every tracker the program may once have added as an extra: a torrent restored from its
  // saved state loses those that extra_trackers no longer holds (the peer limit, too, is this
  // start's).
  std::vector<std::string> known_extra_trackers;
  std::string client_name;
  std::uint64_t download_limit = 0;  // bytes per second, 0 for none
  std::uint64_t upload_limit = 0;
  TorrentProxy proxy;
  // The info hashes (as their text) of the torrents the download list holds: a saved torrent
  // none of them names is not restored, and its saved state goes. None: every saved torrent is
  // restored.
  std::optional<std::vector<std::string>> owned;
  // Tests and the test host: no DHT, local peer discovery, UPnP or NAT-PMP, and the listening
  // socket on 127.0.0.1 only, so that nothing leaves the machine (the manager then passes no
  // public trackers either).
  bool local_only = false;
};

// What to add: a magnet link or the bytes of a .torrent file, into `save_path`; or, with
// neither, the torrent of `info_hash` that the session already holds (from its saved state).
struct AddSpec {
  std::string magnet;
  std::string bytes;
  std::string info_hash;
  std::filesystem::path save_path;
  // The name the torrent's own folder (or its one file) takes in save_path; empty for the
  // torrent's own name.
  std::string name;
  // The engine's file indexes to fetch; none for every file.
  std::optional<std::vector<std::uint64_t>> selection;
  // The paths in save_path promised to other downloads. A name the add does not give as it is
  // (none given: the torrent's own, known for a magnet only with its metadata) is laid out only
  // at a path that is neither one of these nor on the disk.
  std::vector<std::filesystem::path> reserved;
};

struct AddOutcome {
  enum class Kind { added, already_present, failed };
  Kind kind = Kind::failed;
  std::string info_hash;  // 40 lower-case hex digits
  std::string save_path;  // where the session keeps it (already_present)
  std::string error;
  TorrentError error_code = TorrentError::other;  // of `error`
  // Its folder (or its one file) in save_path; empty while a magnet's own name is not known.
  std::string files_at;
};

// A preview or the sentence that says why there is none.
struct InfoResult {
  std::optional<TorrentInfo> info;
  std::string error;
  TorrentError error_code = TorrentError::other;  // of `error`
};

// The `files_known` of a statistics call that wants no file list at all.
inline constexpr std::uint64_t kWithoutFiles = UINT64_MAX;

// Every wait of the torrent integration, in one place so that tests can shorten them.
struct TorrentTimes {
  std::chrono::milliseconds poll{700};
  std::chrono::milliseconds seed_watch{5000};
  std::chrono::milliseconds metadata_limit{90'000};
  std::chrono::milliseconds delete_wait{10'000};
  std::chrono::milliseconds save_wait{10'000};
  // Resume data of changed torrents is saved at most this often by the checkpoint.
  std::chrono::milliseconds resume_save_interval{10'000};
  // The engine's wait before it reconnects to a peer it was connected to (after a pause and
  // resume, a known peer is tried again only then); the test host shortens it.
  std::chrono::seconds peer_reconnect{60};
};

inline constexpr std::string_view kMetadataTimeout =
    "Timed out while fetching torrent metadata (90 s). Is the magnet link alive?";
inline constexpr std::string_view kHostilePaths =
    "This torrent was refused: some of its file names would be saved outside the download folder";
// Every operation asked of the session after it has stopped (at exit, or before an update
// that then could not start) answers this.
inline constexpr std::string_view kSessionStopped =
    "The torrent session has stopped. Restart Velloran to use torrents again.";
// Folders inside a torrent may nest this deep, whatever the form of its metadata (the engine
// reads no deeper version-2 file tree).
inline constexpr std::size_t kMaxFolderDepth = 90;
inline constexpr std::string_view kTooDeep =
    "This torrent was refused: its folders are nested more than 90 levels deep";
inline constexpr std::string_view kNothingSelected =
    "No file of this torrent is selected: choose at least one file to download";
// A chosen file that the torrent does not list (TorrentError::no_such_file); the sentence names
// its index.
[[nodiscard]] inline std::string no_such_file(std::uint64_t index) {
  return "This torrent has no file " + std::to_string(index) + ": choose among the files it lists";
}

// The sentence of an error the program names (kHostilePaths...); empty for `other`, and for
// `no_such_file`, whose sentence names the file (no_such_file).
[[nodiscard]] std::string error_sentence(TorrentError error);

// The preview of .torrent bytes without any session (the engine's parser and ours).

[[nodiscard]] InfoResult parse_torrent_file(std::string_view bytes);
// The name the torrent's files lie under when it is added without one: its own folder's, or
// its one file's (with its extension); none for bytes that are no torrent.
[[nodiscard]] std::optional<std::string> own_name_of_torrent(std::string_view bytes);

// Our saturated byte rates as the engine's signed limits: 0 stays "no limit", anything above
// the engine's maximum becomes that maximum.
[[nodiscard]] int engine_rate_limit(std::uint64_t bytes_per_second);
// speedLimitKbps * 1024, saturating at 4,294,967,295.
[[nodiscard]] std::uint64_t kbps_to_bytes(std::uint64_t kbps);

// The 20 bytes of an info-hash text: 40 hex digits (either case) or 32 Base32 characters.
[[nodiscard]] std::optional<std::string> parse_info_hash(std::string_view text);
[[nodiscard]] std::string to_hex(std::string_view bytes);

}  // namespace velloran::torrent
