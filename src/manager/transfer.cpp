#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "strings/white_space.h"
#include "http/client.h"
#include "log/log.h"
#include "manager/media_transfer.h"
#include "manager/operations.h"
#include "manager/torrent.h"
#include "safe_path/unique_path.h"
#include "url/url.h"
#include "manager/manager_log.h"

namespace velloran {

namespace {

using manager_log::logger;

std::string strip_site(std::string_view site) {
  std::string s(trim_white_space(site));
  while (s.starts_with("https://")) s.erase(0, 8);
  while (s.starts_with("http://")) s.erase(0, 7);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Copies `from` to a new file `to` (never replacing one) and syncs it. On failure the partial
// copy is removed.
std::error_code copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errno, std::generic_category()};
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const std::error_code ec(errno, std::generic_category());
    ::close(in);
    return ec;
  }
  std::error_code ec;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const auto got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ec = {errno, std::generic_category()};
      break;
    }
    if (got == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const auto w = ::write(out, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ec = {errno, std::generic_category()};
        break;
      }
      written += static_cast<std::size_t>(w);
    }
    if (ec) break;
  }
  if (!ec && ::fdatasync(out) != 0) ec = {errno, std::generic_category()};
  if (::close(out) != 0 && !ec) ec = {errno, std::generic_category()};
  ::close(in);
  if (ec) ::unlink(to.c_str());
  return ec;
}

}  // namespace

std::uint32_t connection_count(std::uint32_t max_connections, std::optional<std::uint32_t> learned_cap,
                               const std::map<std::string, std::uint32_t>& server_limits, std::string_view host) {
  std::optional<std::uint32_t> server_limit;
  for (const auto& [key, limit] : server_limits) {
    if (limit == 0) continue;
    const bool applies = host == key || (host.size() > key.size() && host.ends_with(key) &&
                                         host[host.size() - key.size() - 1] == '.');
    if (applies) server_limit = server_limit ? std::min(*server_limit, limit) : limit;
  }
  auto n = max_connections;
  if (learned_cap) n = std::min(n, *learned_cap);
  if (server_limit) n = std::min(n, *server_limit);
  return n == 0 ? 1 : n;
}

const SiteLogin* site_login_for(const std::vector<SiteLogin>& logins, std::string_view link) {
  const auto url = Url::parse(link);
  if (!url) return nullptr;
  const auto host = url->hostname();
  const auto path = url->pathname();
  const auto port = url->port();
  const auto host_port = port.empty() ? host : host + ":" + port;
  const auto host_path = host + path;
  const auto host_port_path = host_port + path;
  for (const auto& login : logins) {
    if (trim_white_space(login.site).empty() || login.user.empty()) continue;
    const auto s = strip_site(login.site);
    const bool match = s == host_path || host_path.starts_with(s + "/") || s == host_port_path ||
                       host_port_path.starts_with(s + "/") || host.ends_with("." + s) || s == host || s == host_port;
    if (match) return &login;
  }
  return nullptr;
}

std::optional<std::string> site_login_authorization(const std::vector<SiteLogin>& logins, std::string_view link) {
  const auto* login = site_login_for(logins, link);
  if (!login) return std::nullopt;
  return "Basic " + base64(login->user + ":" + login->password);
}

Placement place_finished_file(const std::filesystem::path& part, const std::filesystem::path& wanted,
                              const std::function<void(const std::filesystem::path&)>& before_move) {
  std::error_code ec;
  std::filesystem::create_directories(wanted.parent_path(), ec);
  const auto part_name_of = [](std::filesystem::path target) { return target += ".vlpart"; };
  auto from = part;  // where the finished bytes are now
  // A name whose part file is another download's is taken as well.
  const auto taken_by_a_part = [&](const std::filesystem::path& candidate) {
    const auto its_part = part_name_of(candidate);
    std::error_code e;
    return its_part != from && std::filesystem::symlink_status(its_part, e).type() != std::filesystem::file_type::not_found;
  };
  auto target = wanted;
  std::error_code last;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (attempt > 0 || std::filesystem::exists(std::filesystem::symlink_status(target, ec)))
      target = unique_target_path(wanted.parent_path(), wanted.filename().string(), taken_by_a_part);
    // The bytes take the part-file name of the new name before the record takes the name, so
    // that the record finds them whatever happens next: a folder that refuses the move, a kill.
    // A second link keeps the old name too until the record is told; where the file system has
    // no links, the part file is renamed.
    const auto staged = part_name_of(target);
    bool linked = false;
    if (before_move && staged != from) {
      if (::link(from.c_str(), staged.c_str()) == 0) {
        linked = true;
      } else if (errno == EEXIST) {
        continue;
      } else if (errno != EXDEV) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, staged.c_str(), RENAME_NOREPLACE) != 0) {
          if (errno == EEXIST) continue;
          // The folder refuses new names: the record keeps the one its part file has.
          last = {errno, std::generic_category()};
          break;
        }
        from = staged;
      }
    }
    if (before_move) before_move(target);
    if (linked) {
      ::unlink(from.c_str());
      from = staged;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {target, {}};
    const int err = errno;
    if (err == EEXIST) continue;  // taken meanwhile: choose again
    // Another file system (or a file system without the flag): copy, then delete.
    last = copy_new_file(from, target);
    if (last == std::errc::file_exists) continue;
    if (last) break;
    if (::unlink(from.c_str()) != 0) {
      last = {errno, std::generic_category()};
      break;
    }
    return {target, {}};
  }
  if (!last) last = std::make_error_code(std::errc::file_exists);
  return {std::nullopt, "Could not move the finished file into place: " + last.message()};
}

asio::awaitable<TransferOutcome> run_transfer(Download record, std::shared_ptr<Manager> manager,
                                              std::shared_ptr<CancelSignal> cancel,
                                              std::shared_ptr<LiveTransfer> live) {
  // Sent without its password, the proxy's or the site's refusal would end the download for good.
  if (!co_await wait_for_keyring_password(*manager, record, cancel))
    co_return TransferOutcome{TransferOutcome::Kind::cancelled, {}, {}};
  switch (record.kind) {
    case DownloadKind::Media:
      co_return co_await run_media_transfer(std::move(record), std::move(manager), std::move(cancel));
    case DownloadKind::Torrent:
      co_return co_await run_torrent_transfer(std::move(record), std::move(manager), std::move(cancel));
    case DownloadKind::Http:
      break;
  }
  if (!live || !manager->http_download)
    co_return TransferOutcome{TransferOutcome::Kind::failed, {}, "Internal error: no HTTP transfer state", false,
                              HttpFailure{HttpFailure::Kind::internal}};
  const Settings settings = *manager->store->settings.read();
  std::string host;
  // A cap learned of a server holds for its port: another port of the host is another server.
  std::string server;
  if (const auto url = Url::parse(record.url)) {
    host = url->hostname();
    server = url->port().empty() ? host : host + ":" + url->port();
  }
  std::optional<std::uint32_t> cap;
  {
    std::lock_guard lock(manager->host_caps_mutex);
    if (const auto it = manager->hostCaps.find(server); it != manager->hostCaps.end()) cap = it->second;
  }
  const auto n = connection_count(record.maxConnections, cap, settings.serverLimits, host);

  HttpTransfer transfer;
  transfer.download_id = record.id;
  transfer.url = record.url;
  const auto ua = record.headers.find("user-agent");
  transfer.request.user_agent = ua != record.headers.end() ? ua->second : settings.userAgent;
  transfer.request.cookies = record.cookies;
  transfer.request.headers = record.headers;
  // A site login travels only in the request, never in the record.
  if (!transfer.request.headers.contains("authorization"))
    if (auto auth = site_login_authorization(settings.siteLogins, record.url))
      transfer.request.headers.emplace("authorization", std::move(*auth));
  transfer.part_path = part_file_path(record).string();
  transfer.segments = record.segments;
  transfer.total = record.total;
  transfer.etag = record.etag;
  transfer.last_modified = record.lastModified;
  transfer.connections = n;
  transfer.client = manager->http_client();
  transfer.limiter = manager->limiter;
  transfer.live = live;
  transfer.cancel = cancel;
  transfer.host = manager.get();
  auto part = std::filesystem::path(transfer.part_path);

  const auto result = co_await manager->http_download(std::move(transfer));

  const auto retired = live->retired.load();
  // A server that offered ranges and did not honour them is worth one connection.
  const bool one_stream = live->ranges_refused.load() && n > 1;
  if ((retired > 0 || one_stream) && !host.empty()) {
    const auto new_cap = one_stream ? 1u : std::max<std::uint32_t>(n > retired ? n - retired : 1, 1);
    logger()->info("server {} allows about {} connections; remembering", server, new_cap);
    std::lock_guard lock(manager->host_caps_mutex);
    manager->hostCaps[server] = new_cap;
  }
  const auto now = find_download(*manager->store, record.id);
  if (!now)
    co_return TransferOutcome{TransferOutcome::Kind::failed, {}, "download removed", false,
                              HttpFailure{HttpFailure::Kind::internal}};
  switch (result.kind) {
    case HttpOutcome::Kind::cancelled:
      co_return TransferOutcome{TransferOutcome::Kind::cancelled, {}, {}};
    case HttpOutcome::Kind::failed:
      if (result.failure.kind == HttpFailure::Kind::file_changed) {
        // The live ranges go too, so that the job's last store of them does not bring back
        // positions in a file that is no longer the server's.
        {
          std::lock_guard lock(live->segments_mutex);
          live->segments.clear();
        }
        update_download(*manager, record.id, [](Download& d) {
          d.segments.clear();
          d.done = 0;
        });
      }
      co_return TransferOutcome{TransferOutcome::Kind::failed, {}, result.error, false, result.failure};
    case HttpOutcome::Kind::done:
      break;
  }
  // The driver moves the part file along when the server names the file.
  if (!result.part_path.empty()) part = result.part_path;
  const auto wanted = std::filesystem::path(now->dir) / now->fileName;
  // What a restart needs to take the finished file for this download's (its size, the name it
  // is given) is on disk before the file has that name: a crash right after the move finds a
  // record that names a whole file, not one to fetch again as a copy.
  const auto before_move = [&](const std::filesystem::path& target) {
    const auto name = target.filename().string();
    std::optional<std::uint64_t> after;
    {
      auto list = manager->store->downloads.write();
      for (auto& d : *list)
        if (d.id == record.id) {
          const auto before_name = d.fileName;
          // An empty file is done at 0 of 0, whatever an earlier version had brought.
          d.total = result.bytes;
          d.done = result.bytes;
          d.fileName = name;
          manager->add_index.note_target(d.dir, before_name, d);
          after = journal_record(*manager->store, d);
          break;
        }
    }
    if (after) commit_journal(*manager->store, *after);
  };
  auto placed = co_await run_blocking(manager->runtime.blocking_pool(),
                                      [&] { return place_finished_file(part, wanted, before_move); });
  if (!placed.path)
    co_return TransferOutcome{TransferOutcome::Kind::failed, {}, placed.error, false,
                              HttpFailure{HttpFailure::Kind::disk}};
  co_return TransferOutcome{TransferOutcome::Kind::finished, *placed.path, {}};
}

}  // namespace velloran
