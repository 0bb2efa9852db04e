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
  s.set_bool(lt::settings_pack::enable_dht, options.dht && !options.local_only);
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
  // - Up to 8 MiB of received blocks may wait for the disk (the default 1 MiB makes the engine
  //   stop reading its sockets at every write stall; 32 MiB was no faster and held more memory).
  // - Two disk threads: writes to one file serialise on its inode lock, and the default ten
  //   threads spend more CPU spinning on that lock than writing.
  // - Plain pread/pwrite for every file instead of the memory map (which the engine otherwise
  //   uses for files above 640 KiB): hashing a finished piece then reads it with one copy,
  //   where through the map every page faults in; about 40 % less CPU per GiB, and faster.
  // - A 4 MiB socket receive buffer: fewer, larger reads of a fast peer's data.
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  s.set_int(lt::settings_pack::max_queued_disk_bytes, 8 * 1024 * 1024);
  s.set_int(lt::settings_pack::aio_threads, 2);
  s.set_int(lt::settings_pack::mmap_file_size_cutoff, std::numeric_limits<int>::max());
  s.set_int(lt::settings_pack::recv_socket_buffer_size, 4 * 1024 * 1024);
  s.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                                        lt::alert_category::storage)));
}

lt::ip_filter peer_class_filter() {
  lt::ip_filter classes;
  const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  return classes;
}

}  // namespace velloran::torrent
