#include "manager/torrent.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <openssl/rand.h>

#include "http/client.h"
#include "http/proxy.h"
#include "http/record_update.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/file_ops.h"
#include "runtime/detached.h"
#include "runtime/wakeup.h"
#include "store/download_clean.h"
#include "store/download_write.h"
#include "strings/ascii_case.h"
#include "url/percent_encoding.h"
#include "url/url.h"

namespace velloran {

namespace {

auto torrent_logger() { return log::get("velloran_lib::torrent"); }

constexpr std::array<std::string_view, 6> kPublicTrackers{
    "udp://tracker.opentrackr.org:1337/announce", "udp://tracker.openbittorrent.com:80/announce",
    "udp://tracker.torrent.eu.org:451/announce",  "udp://exodus.desync.com:6969/announce",
    "udp://open.demonii.com:1337/announce",       "https://tracker.gbitt.info:443/announce",
};

std::string folder_key(std::string text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

// Never a file: a single-file torrent's file has the path its folder would have.
void remove_empty_folder(const std::filesystem::path& path) { (void)::rmdir(path.c_str()); }

TransferOutcome failed(std::string message) { return {TransferOutcome::Kind::failed, {}, std::move(message)}; }
TransferOutcome cancelled() { return {TransferOutcome::Kind::cancelled, {}, {}}; }

// The removal a job's download is going through, if any (true: with its files).
std::optional<bool> removal_of(Manager& manager, const std::string& id, const std::shared_ptr<CancelSignal>& cancel) {
  std::lock_guard lock(manager.jobs_mutex);
  const auto it = manager.jobs.find(id);
  if (it == manager.jobs.end() || it->second.cancel != cancel) return std::nullopt;
  return it->second.removing;
}

// Refusals that no retry can mend: the same names come back on every try, the selection stays
// what the user chose, and a stopped session stays stopped for the rest of the run.
bool is_final_torrent_error(torrent::TorrentError error) {
  using E = torrent::TorrentError;
  return error == E::hostile_paths || error == E::too_deep || error == E::nothing_selected ||
         error == E::no_such_file || error == E::session_stopped;
}

TransferOutcome failed_for_good(std::string message) {
  auto outcome = failed(std::move(message));
  outcome.final = true;
  return outcome;
}

TransferOutcome torrent_failed(const std::string& error, torrent::TorrentError code) {
  auto outcome = failed("Torrent error: " + error);
  outcome.final = is_final_torrent_error(code);
  return outcome;
}

class CollectSink final : public BodySink {
 public:
  std::string bytes;
  bool too_long = false;
  ChunkVerdict on_chunk(std::span<const char> chunk) override {
    bytes.append(chunk.data(), chunk.size());
    if (bytes.size() > kMaxTorrentFileBytes) {
      too_long = true;
      return ChunkVerdict::stop();
    }
    return ChunkVerdict::take();
  }
};

// 32 lower-case hex digits of a random version-4 UUID.
std::string uuid_hex() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return torrent::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t written = 0;
  std::error_code ec;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = {errno, std::generic_category()};
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!ec && ::fdatasync(fd) != 0) ec = {errno, std::generic_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (ec) ::unlink(path.c_str());
  return ec;
}

}  // namespace

void remove_unused_torrent_copies(const std::filesystem::path& torrents_dir, const DownloadList& list) {
  std::set<std::filesystem::path> used;
  for (const auto& d : list)
    if (d.torrentFile) used.insert(std::filesystem::path(*d.torrentFile).lexically_normal());
  std::error_code ec;
  std::vector<std::filesystem::path> unused;
  for (const auto& entry : std::filesystem::directory_iterator(torrents_dir, ec)) {
    const auto name = entry.path().filename().string();
    // Only the copies open_torrent_file makes: 32 hex digits and ".torrent".
    if (name.size() != 40 || !name.ends_with(".torrent") ||
        !std::all_of(name.begin(), name.begin() + 32, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (!used.contains(entry.path().lexically_normal())) unused.push_back(entry.path());
  }
  for (const auto& path : unused) std::filesystem::remove(path, ec);
  if (!unused.empty()) torrent_logger()->info("removed {} .torrent copies no download uses", unused.size());
}

OpenedTorrent open_torrent_file(Manager& manager, const std::filesystem::path& path) {
  static constexpr std::string_view kPick = "Pick a .torrent file";
  static constexpr std::string_view kInvalid = "This is not a valid .torrent file";
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || ascii_lower(name.substr(dot + 1)) != "torrent") return {std::nullopt, std::string(kPick)};
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return {std::nullopt, std::string(kPick)};
  std::string bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {std::nullopt, std::error_code(errno, std::generic_category()).message()};
    std::array<char, 65536> buffer{};
    for (;;) {
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const auto text = std::error_code(errno, std::generic_category()).message();
        ::close(fd);
        return {std::nullopt, text};
      }
      if (n == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
      if (bytes.size() > kMaxTorrentFileBytes) break;
    }
    ::close(fd);
  }
  if (bytes.empty() || bytes.size() > kMaxTorrentFileBytes || bytes.front() != 'd')
    return {std::nullopt, std::string(kInvalid)};
  // Parsed before the copy is kept: a file that is no torrent leaves nothing behind.
  auto session = started_torrent_session(manager);
  auto preview = session ? session->info_for_bytes(bytes) : torrent::parse_torrent_file(bytes);
  if (!preview.info) return {std::nullopt, preview.error};
  std::filesystem::create_directories(manager.torrentsDir, ec);
  const auto stored = manager.torrentsDir / (uuid_hex() + ".torrent");
  if (const auto written = write_new_file(stored, bytes)) return {std::nullopt, written.message()};
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("stored");
  w.string(stored.string());
  w.end_object();
  // The preview object goes in as it is written by torrent_info_json.
  out.pop_back();
  out += ",\"preview\":" + torrent_info_json(*preview.info, false) + "}";
  return {std::move(out), {}};
}

std::vector<std::string> owned_torrents(const DownloadList& list) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view text) {
    if (const auto bytes = torrent::parse_info_hash(text)) out.push_back(torrent::to_hex(*bytes));
  };
  for (const auto& d : list) {
    if (d.kind != DownloadKind::Torrent) continue;
    if (d.infoHash) add(*d.infoHash);
    // A magnet's hash is known before its job has written it into the record.
    if (!d.url.starts_with("magnet:")) continue;
    for (std::size_t at = d.url.find("urn:bt"); at != std::string::npos; at = d.url.find("urn:bt", at + 1)) {
      const auto value = std::string_view(d.url).substr(at);
      const auto end = value.find('&');
      const auto id = value.substr(0, end);
      if (id.starts_with("urn:btih:")) add(id.substr(9));
      // A version-2 hash (SHA-256 multihash) is known to the engine by its first 20 bytes.
      else if (id.starts_with("urn:btmh:1220") && id.size() >= 13 + 40) add(id.substr(13, 40));
    }
  }
  return out;
}

torrent::SessionOptions torrent_session_options(const Settings& settings, const Manager& manager) {
  torrent::SessionOptions o;
  o.default_dir = std::filesystem::path(settings.downloadDir) / "Torrents";
  o.state_dir = manager.torrentsDir / "session";
  o.listen_port = settings.torrentListenPort;
  o.upnp = settings.torrentUpnp;
  o.dht = settings.torrentDht;
  o.peer_limit = settings.torrentPeerLimit;
  // A session that must stay on this machine announces to no public tracker.
  for (const auto t : kPublicTrackers)
    if (Url::parse(t)) o.known_extra_trackers.emplace_back(t);
  if (settings.torrentExtraTrackers && !manager.torrent_local_only) o.extra_trackers = o.known_extra_trackers;
  o.client_name = std::string(kClientName);
  o.download_limit = torrent::kbps_to_bytes(settings.speedLimitKbps);
  o.upload_limit = torrent::kbps_to_bytes(settings.torrentUploadLimitKbps);
  o.proxy = torrent_proxy(settings);
  o.local_only = manager.torrent_local_only;
  o.owned = owned_torrents(*manager.store->downloads.read());
  return o;
}

namespace {

// The cell is never emptied: once its session has stopped, every torrent action is told so.
TorrentSessionResult session_or_stopped(std::shared_ptr<torrent::Session> session) {
  if (session->is_stopped())
    return {nullptr, torrent::error_sentence(torrent::TorrentError::session_stopped),
            torrent::TorrentError::session_stopped};
  return {std::move(session), {}};
}

}  // namespace

std::shared_ptr<torrent::Session> started_torrent_session(Manager& manager) {
  std::lock_guard lock(manager.torrent_mutex);
  return manager.torrent_session_cell;
}

asio::awaitable<TorrentSessionResult> torrent_session(std::shared_ptr<Manager> manager) {
  if (auto s = started_torrent_session(*manager)) co_return session_or_stopped(std::move(s));
  // The start runs under the cell's lock on the blocking pool: a second caller waits there for
  // the first start's outcome, and a failed start leaves the cell empty for the next caller.
  co_return co_await run_blocking(manager->runtime.blocking_pool(), [&] {
    std::lock_guard lock(manager->torrent_mutex);
    if (manager->torrent_session_cell) return session_or_stopped(manager->torrent_session_cell);
    const Settings settings = *manager->store->settings.read();
    auto options = torrent_session_options(settings, *manager);
    std::error_code ec;
    std::filesystem::create_directories(options.default_dir, ec);
    std::filesystem::create_directories(manager->torrentsDir, ec);
    std::string error;
    auto session = torrent::Session::start(options, manager->torrent_times, manager->runtime, error);
    if (!session) return TorrentSessionResult{nullptr, error.empty() ? "start torrent session" : error};
    manager->torrent_session_cell = session;
    return TorrentSessionResult{session, {}};
  });
}

torrent::TorrentProxy torrent_proxy(const Settings& settings) {
  torrent::TorrentProxy out;
  if (normalize_bypass_list(settings.proxyBypass).everything) return out;
  const auto url = parse_proxy_url(system_proxy(settings));
  if (!url) return out;
  // An https proxy is spoken to like an http one: the engine has no TLS to a proxy, and a
  // connection it cannot open there goes nowhere else.
  if (url->scheme == "http" || url->scheme == "https") out.kind = torrent::TorrentProxy::Kind::http;
  else if (url->scheme.starts_with("socks4")) out.kind = torrent::TorrentProxy::Kind::socks4;
  else out.kind = torrent::TorrentProxy::Kind::socks5;
  out.host = url->host;
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
  out.port = url->port;
  if (url->has_user_info) {
    out.user = url::percent_decode(url->user);
    out.password = url::percent_decode(url->password);
  }
  return out;
}

void apply_torrent_settings(Manager& manager) {
  auto session = started_torrent_session(manager);
  if (!session) return;
  const Settings settings = *manager.store->settings.read();
  session->set_limits(torrent::kbps_to_bytes(settings.speedLimitKbps),
                      torrent::kbps_to_bytes(settings.torrentUploadLimitKbps));
  session->set_proxy(torrent_proxy(settings));
}

std::optional<std::vector<std::uint64_t>> torrent_selection(const std::vector<TorrentFile>& files) {
  if (files.empty()) return std::nullopt;
  const bool all_selected = std::all_of(files.begin(), files.end(), [](const TorrentFile& f) { return f.selected; });
  const bool any_named = std::any_of(files.begin(), files.end(), [](const TorrentFile& f) { return !f.name.empty(); });
  if (all_selected && any_named) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& f : files)
    if (f.selected) out.push_back(f.index);
  return out;
}

bool follow_torrent_place(Download& d, const std::string& files_at) {
  if (files_at.empty()) return false;
  const std::filesystem::path at(files_at);
  if (folder_key(at.parent_path().string()) != folder_key(d.dir) || !at.has_filename()) return false;
  const auto name = at.filename().string();
  if (d.fileName == name && !d.autoName) return false;
  // From now on the name is the one its files have: the record's own, which a later add (after a
  // restart that lost the session's state) gives as it is.
  d.fileName = name;
  d.autoName = false;
  return true;
}

bool apply_torrent_snapshot(Download& d, const torrent::TorrentSnapshot& s) {
  bool lasting = follow_torrent_place(d, s.files_at);
  if (s.name && !s.name->empty() && d.title != *s.name) {
    d.title = *s.name;
    lasting = true;
  }
  lasting = lasting || d.total != s.total;
  d.total = s.total;
  d.done = s.progress;
  d.speed = s.download_speed;
  d.uploadSpeed = s.upload_speed;
  d.peers = s.peers;
  d.connections = s.peers;
  if (s.download_speed > 0 && s.progress < s.total) d.eta = (s.total - s.progress) / s.download_speed;
  else d.eta.reset();
  if (!s.files.empty() && d.torrentFiles != s.files) {
    d.torrentFiles = s.files;
    lasting = true;
  }
  return lasting;
}

namespace {

// A torrent's live figures go into its record at every poll, where the tick finds them. They
// make the list dirty only with a lasting change (name, size, file list), and otherwise once
// per resume_save_interval, in step with the engine's resume data, which is what a restart
// resumes from: the record of a torrent of many files is not written out at every checkpoint
// for a new speed.
class TorrentFigures {
 public:
  explicit TorrentFigures(Manager& manager) : manager(manager), saved_at(manager.clocks.monotonic()) {}

  // `change` sets the figures and says whether it made a lasting change; false when the
  // record is gone.
  bool apply(std::string_view id, const std::function<bool(Download&)>& change) {
    bool found = false, lasting = false;
    {
      auto list = manager.store->downloads.write();
      for (auto& d : *list)
        if (d.id == id) {
          found = true;
          lasting = change(d);
          if (lasting) clean_download(d);
          break;
        }
    }
    const auto now = manager.clocks.monotonic();
    if (found && (lasting || now - saved_at >= manager.torrent_times.resume_save_interval)) {
      manager.store->dirty = true;
      saved_at = now;
    }
    return found;
  }

 private:
  Manager& manager;
  std::chrono::steady_clock::time_point saved_at;
};

}  // namespace

asio::awaitable<TorrentBytes> fetch_torrent_link(std::shared_ptr<HttpClient> client, std::string url,
                                                 std::shared_ptr<CancelSignal> cancel) {
  HttpRequest request;
  request.url = url;
  if (!cancel) cancel = std::make_shared<CancelSignal>();
  auto sent = co_await client->send(std::move(request), cancel);
  if (!sent.response) {
    const auto error = sent.error.value_or(RequestError{});
    co_return TorrentBytes{std::nullopt, request_error_text(error), failure_of(error)};
  }
  // An error page is no torrent, whatever its bytes look like.
  const auto status = sent.response->head().status;
  if (status < 200 || status > 299)
    co_return TorrentBytes{std::nullopt, "Server answered " + std::to_string(status), HttpFailure::of_status(status)};
  CollectSink sink;
  const auto end = co_await sent.response->read_body(sink, std::nullopt, cancel);
  if (end.kind == BodyEnd::Kind::failed)
    co_return TorrentBytes{std::nullopt, request_error_text(end.error), failure_of(end.error)};
  if (sink.too_long || sink.bytes.empty() || sink.bytes.front() != 'd')
    co_return TorrentBytes{std::nullopt, "That link is not a valid .torrent file", {HttpFailure::Kind::malformed}};
  co_return TorrentBytes{std::move(sink.bytes), {}, {}};
}

asio::awaitable<torrent::InfoResult> fetch_torrent_metadata(std::shared_ptr<Manager> manager, std::string source,
                                                           bool is_bytes) {
  if (is_bytes) {
    // Parsed without the session; a running session that holds the torrent adds its selection.
    if (auto s = started_torrent_session(*manager)) co_return s->info_for_bytes(source);
    co_return torrent::parse_torrent_file(source);
  }
  auto started = co_await torrent_session(manager);
  if (!started.session) co_return torrent::InfoResult{std::nullopt, started.error, started.error_code};
  co_return co_await started.session->fetch_metadata(std::move(source));
}

std::string torrent_info_json(const torrent::TorrentInfo& info, bool with_type) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (with_type) {
    w.key("type");
    w.string("torrent");
  }
  w.key("name");
  w.string(info.name);
  w.key("infoHash");
  w.string(info.infoHash);
  w.key("total");
  w.u64(info.total);
  serialize_torrent_file(w, "files", info.files);
  w.end_object();
  return out;
}

asio::awaitable<TransferOutcome> run_torrent_transfer(Download record, std::shared_ptr<Manager> manager,
                                                      std::shared_ptr<CancelSignal> cancel) {
  auto started = co_await torrent_session(manager);
  if (!started.session) {
    auto outcome = failed(started.error);
    outcome.final = started.error_code == torrent::TorrentError::session_stopped;
    co_return outcome;
  }
  auto session = started.session;

  torrent::AddSpec spec;
  if (record.torrentFile) {
    auto read = co_await run_blocking(manager->runtime.blocking_pool(),
                                      [&] { return platform::system_file_ops().read_file(*record.torrentFile); });
    if (read.state != platform::ReadOutcome::State::Ok) {
      const auto error = read.state == platform::ReadOutcome::State::Absent
                             ? std::make_error_code(std::errc::no_such_file_or_directory)
                             : read.error;
      co_return failed("Cannot read the .torrent file: " + error.message());
    }
    spec.bytes = std::move(read.content);
  } else if (record.url.starts_with("magnet:")) {
    spec.magnet = record.url;
  } else if (record.infoHash && session->stats(*record.infoHash, torrent::kWithoutFiles)) {
    // The session holds this link's torrent from its saved state: the link is not needed, and
    // may have died since (an expired passkey, a server gone).
    spec.info_hash = *record.infoHash;
  } else {
    auto fetched = co_await fetch_torrent_link(manager->http_client(), record.url, cancel);
    if (cancel->is_cancelled()) co_return cancelled();
    if (!fetched.bytes) {
      // A failed fetch of the link is an HTTP failure, final or not by its kind.
      auto outcome = failed("Torrent error: " + fetched.error);
      outcome.http = fetched.why;
      co_return outcome;
    }
    spec.bytes = std::move(*fetched.bytes);
  }
  // The session's start and the add cannot be interrupted: a pause or removal that came
  // meanwhile is honoured here, before anything is created, and again after the add.
  if (cancel->is_cancelled()) co_return cancelled();
  spec.selection = torrent_selection(record.torrentFiles);
  if (spec.selection && spec.selection->empty()) co_return failed_for_good(std::string(torrent::kNothingSelected));
  // The torrent's own folder (or its one file) is the record's name in the record's folder: its
  // files land there once, where the record's folder leads. A record named by the program (no
  // title given: a placeholder until the torrent's names are known) takes the torrent's own
  // name, at a place of the folder that is free when the names are known.
  spec.save_path = record.dir;
  if (!record.autoName) spec.name = record.fileName;
  {
    auto list = manager->store->downloads.read();
    const auto own = std::filesystem::path(record.dir) / record.fileName;
    for (auto& path : reserved_target_paths(*list))
      if (path != own && path.parent_path() == spec.save_path) spec.reserved.push_back(std::move(path));
  }
  {
    std::error_code ec;
    std::filesystem::create_directories(spec.save_path, ec);
    if (ec) co_return failed("Cannot create folder: " + ec.message());
  }
  const auto folder = (std::filesystem::path(record.dir) / record.fileName).string();
  // An empty folder at the record's own name is what an earlier version made for it at the add
  // (its save path): the torrent's, whose one file may take its place.
  if (!record.autoName) remove_empty_folder(folder);
  // A torrent refused for good has made nothing: a folder of its name that an earlier version
  // made for it goes too, when nothing else is in it.
  const auto refused = [&](torrent::TorrentError error) {
    if (is_final_torrent_error(error)) remove_empty_folder(folder);
  };
  const auto added = co_await session->add(std::move(spec));
  switch (added.kind) {
    case torrent::AddOutcome::Kind::failed:
      refused(added.error_code);
      co_return torrent_failed(added.error, added.error_code);
    case torrent::AddOutcome::Kind::already_present:
      // Folders on Linux differ by case. A torrent added before its files went straight into the
      // record's folder keeps the record's folder and name as its save path (its own folder
      // inside): it goes on where its files are.
      // A record still named by the program finds its torrent in its folder, under whatever
      // name the torrent's files took there.
      if (folder_key(added.files_at) != folder_key(folder) && folder_key(added.save_path) != folder_key(folder) &&
          !(record.autoName && folder_key(added.save_path) == folder_key(record.dir)))
        co_return failed("Torrent error: This torrent is already in your list (saved in " +
                         (added.files_at.empty() ? added.save_path : added.files_at) +
                         "). Remove that entry first to download it again.");
      break;
    case torrent::AddOutcome::Kind::added:
      break;
  }
  const std::string hash = added.info_hash;
  if (cancel->is_cancelled() && added.kind == torrent::AddOutcome::Kind::added) {
    // A removal came during the add. It may have given up waiting for this job and dropped the
    // record without knowing the torrent: what this add created goes now, with its files when
    // the user asked for that.
    if (const auto removing = removal_of(*manager, record.id, cancel)) {
      Download created = record;
      created.infoHash = hash;
      co_await remove_torrent_data(manager, created, *removing);
      remove_empty_folder(folder);
      co_return cancelled();
    }
  }
  session->resume_if_paused(hash);
  update_download(*manager, record.id, [&](Download& d) {
    d.infoHash = hash;
    follow_torrent_place(d, added.files_at);
  });
  const bool seed_after = manager->store->settings.read()->seedAfterDownload;

  TorrentFigures figures(*manager);
  std::uint64_t files_known = 0;
  bool nothing_to_share = false;
  // Polled at its pace, and at once when the torrent finishes or fails (or the job is
  // cancelled): the end is told when it comes, not up to a poll later.
  Wakeup wake(co_await asio::this_coro::executor);
  const auto watching = session->watch(hash, [wake]() mutable { wake.notify(); });
  const CancelRegistration on_cancel(cancel, [wake]() mutable { wake.notify(); });
  for (bool first = true;; first = false) {
    if (!first) (void)co_await wake.wait_until(Wakeup::Clock::now() + manager->torrent_times.poll);
    if (cancel->is_cancelled()) {
      session->pause(hash);
      co_return TransferOutcome{TransferOutcome::Kind::cancelled, {}, {}};
    }
    const auto snap = session->stats(hash, files_known);
    if (!snap) co_return failed("Torrent disappeared from the session");
    if (snap->error) {
      refused(snap->error_code);
      co_return torrent_failed(*snap->error, snap->error_code);
    }
    // Once the record holds the file list of this revision, later polls come without it.
    if (figures.apply(record.id, [&](Download& d) { return apply_torrent_snapshot(d, *snap); }))
      files_known = snap->files_revision;
    session->checkpoint();
    // Finished with a total of 0 is complete only once the metadata is known (the chosen
    // files hold no bytes); before, the size is merely unknown.
    if (snap->finished && (snap->total > 0 || snap->has_metadata)) {
      nothing_to_share = snap->total == 0;
      break;
    }
  }

  // Chosen files that hold no bytes leave nothing to share: such a torrent completes as it
  // would without seeding, instead of showing as seeding 0 bytes until paused.
  if (!seed_after || nothing_to_share) {
    session->pause(hash);
  } else {
    mark_seeding(*manager, record.id);
    const double ratio = manager->store->settings.read()->torrentSeedRatio;
    if (ratio > 0)
      spawn_detached(manager->new_task_executor(), watch_seed_ratio(hash, record.id, session, manager, ratio),
                     "seed ratio " + record.id);
  }
  const auto now = find_download(*manager->store, record.id);
  co_return TransferOutcome{TransferOutcome::Kind::finished,
                            now ? std::filesystem::path(now->dir) / now->fileName : std::filesystem::path{}, {}};
}

asio::awaitable<void> watch_seed_ratio(std::string hash, std::string id, std::shared_ptr<torrent::Session> session,
                                       std::shared_ptr<Manager> manager, double ratio) {
  TorrentFigures figures(*manager);
  for (;;) {
    (void)co_await sleep_unless_cancelled(manager->torrent_times.seed_watch, nullptr);
    const auto snap = session->stats(hash, torrent::kWithoutFiles);
    if (!snap || snap->paused) co_return;
    // Keeps the figures the page shows while seeding current.
    bool seeding = false;
    figures.apply(id, [&](Download& d) {
      seeding = d.status == DownloadStatus::Seeding;
      if (seeding) {
        d.uploadSpeed = snap->upload_speed;
        d.peers = snap->peers;
      }
      return false;
    });
    if (!seeding) co_return;
    session->checkpoint();
    if (snap->total > 0 && static_cast<double>(snap->uploaded) >= static_cast<double>(snap->total) * ratio) {
      session->pause(hash);
      (void)set_download_status(*manager, id, DownloadStatus::Completed, std::nullopt);
      torrent_logger()->info("torrent {}: seed ratio {} reached, stopped seeding", hash, ratio);
      co_return;
    }
  }
}

asio::awaitable<void> torrent_pause_task(std::shared_ptr<Manager> manager, std::optional<std::string> hash) {
  auto started = co_await torrent_session(manager);
  if (!started.session || !hash) co_return;
  started.session->pause(*hash);
}

asio::awaitable<void> remove_torrent_data(std::shared_ptr<Manager> manager, Download record, bool delete_files) {
  auto started = co_await torrent_session(manager);
  if (!started.session || !record.infoHash || !torrent::parse_info_hash(*record.infoHash)) co_return;
  co_await started.session->remove(*record.infoHash, delete_files);
  if (delete_files) {
    // The engine deletes the torrent's files and its own folders; the folder of the record's name
    // that an earlier version saved it into goes too when nothing else is left in it.
    remove_empty_folder(std::filesystem::path(record.dir) / record.fileName);
  }
}

asio::awaitable<void> stop_torrent_session(std::shared_ptr<Manager> manager) {
  auto session = started_torrent_session(*manager);
  if (!session) co_return;
  co_await session->stop();
}

}  // namespace velloran
