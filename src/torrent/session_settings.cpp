#include "torrent/session_settings.h"

#include <cstdint>
#include <limits>
#include <string>

#include <libtorrent/alert.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/session.hpp>

namespace velloran::torrent {

void apply_session_settings(lt::settings_pack& s, const SessionOptions& options, const TorrentTimes& times) {
  const std::string port = std::to_string(options.listen_port);
  s.set_str(lt::settings_pack::listen_interfaces,
            options.local_only ? "127.0.0.1:" + port : "0.0.0.0:" + port + ",[::]:" + port);
  s.set_str(lt::settings_pack::user_agent, options.client_name);
  apply_proxy_settings(s, options);
  s.set_bool(lt::settings_pack::enable_upnp, options.upnp && !options.local_only);
  s.set_bool(lt::settings_pack::enable_natpmp, options.upnp && !options.local_only);
  s.set_bool(lt::settings_pack::enable_lsd, !options.local_only);
  if (options.local_only) {
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    s.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  }
  s.set_int(lt::settings_pack::min_reconnect_time, static_cast<int>(times.peer_reconnect.count()));
  s.set_int(lt::settings_pack::download_rate_limit, engine_rate_limit(options.download_limit));
  s.set_int(lt::settings_pack::upload_rate_limit, engine_rate_limit(options.upload_limit));
  // Throughput from fast peers (measured with bench/torrent at 1 GiB over loopback):
  // - Outgoing connections use TCP. The engine tries uTP first otherwise, and its uTP tops out
  //   near 10 MiB/s per peer where TCP carries hundreds; peers may still reach us over uTP.
  // - Up to 4 MiB of received blocks may wait for the disk (the default 1 MiB makes the engine
  //   stop reading its sockets at every write stall; 8 and 32 MiB were no faster and held more
  //   memory).
  // - Two disk threads: writes to one file serialise on its inode lock, and the default ten
  //   threads spend more CPU spinning on that lock than writing.
  // - Plain pread/pwrite for every file instead of the memory map (which the engine otherwise
  //   uses for files above 640 KiB): hashing a finished piece then reads it with one copy,
  //   where through the map every page faults in; about 40 % less CPU per GiB, and faster.
  // - A 512 KiB socket receive buffer: fewer, larger reads of a fast peer's data. The engine
  //   reads what the socket holds into a buffer of its own that keeps its largest size, so a
  //   larger one costs that much memory (4 MiB doubled the peak; 1 MiB was no faster).
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  s.set_int(lt::settings_pack::max_queued_disk_bytes, 4 * 1024 * 1024);
  s.set_int(lt::settings_pack::aio_threads, 2);
  s.set_int(lt::settings_pack::mmap_file_size_cutoff, std::numeric_limits<int>::max());
  s.set_int(lt::settings_pack::recv_socket_buffer_size, 512 * 1024);
  s.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                                        lt::alert_category::storage)));
}

void apply_proxy_settings(lt::settings_pack& s, const SessionOptions& options) {
  const auto& proxy = options.proxy;
  const bool login = !proxy.user.empty();
  int type = lt::settings_pack::none;
  switch (proxy.kind) {
    case TorrentProxy::Kind::none: break;
    case TorrentProxy::Kind::http: type = login ? lt::settings_pack::http_pw : lt::settings_pack::http; break;
    case TorrentProxy::Kind::socks4: type = lt::settings_pack::socks4; break;
    case TorrentProxy::Kind::socks5: type = login ? lt::settings_pack::socks5_pw : lt::settings_pack::socks5; break;
  }
  // Every field is set, also to nothing: the saved session state may hold an earlier proxy.
  s.set_int(lt::settings_pack::proxy_type, type);
  s.set_str(lt::settings_pack::proxy_hostname, proxy.host);
  s.set_int(lt::settings_pack::proxy_port, proxy.port);
  s.set_str(lt::settings_pack::proxy_username, proxy.user);
  s.set_str(lt::settings_pack::proxy_password, proxy.password);
  // Names go to the proxy unresolved where it can take them; trackers and peers (web seeds
  // included) go through it. The engine itself refuses UDP trackers behind a proxy that cannot
  // carry them; DHT is switched off here.
  s.set_bool(lt::settings_pack::proxy_hostnames, true);
  s.set_bool(lt::settings_pack::proxy_tracker_connections, true);
  s.set_bool(lt::settings_pack::proxy_peer_connections, true);
  s.set_bool(lt::settings_pack::enable_dht, options.dht && !options.local_only && proxy.carries_udp());
}

lt::ip_filter peer_class_filter() {
  lt::ip_filter classes;
  const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  return classes;
}

}  // namespace velloran::torrent
