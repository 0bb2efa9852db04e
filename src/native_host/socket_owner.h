// Who owns the other end of a loopback TCP connection. Loopback TCP carries no credentials of
// its own, but the kernel knows the user that opened each socket: we ask it through sock_diag
// (one exact lookup by address and port pair) and fall back on /proc/net/tcp when that is not
// available. Used by the bridge server for its peers and by the host for the bridge's listener.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace velloran::native_host {

// One end of an IPv4 TCP connection; address and port in host byte order.
struct TcpEnd {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

struct SocketOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;  // the socket's inode, as /proc/<pid>/fd shows it ("socket:[inode]")
};

// The owner of the TCP socket whose own end is `local` and whose peer is `remote` (a listener:
// remote 0.0.0.0:0). Nothing when no such socket exists any more, or it has no inode (a closed
// connection waiting out its time).
[[nodiscard]] std::optional<SocketOwner> tcp_socket_owner(TcpEnd local, TcpEnd remote);

// The same answer from /proc/net/tcp alone, which the above falls back on.
[[nodiscard]] std::optional<SocketOwner> tcp_socket_owner_from_table(TcpEnd local, TcpEnd remote);

}  // namespace velloran::native_host
