/*
 * Finds the user and inode of the IPv4 TCP socket with a given pair of ends. tcp_socket_owner asks
 * the kernel for that one socket over netlink and reads /proc/net/tcp only when this lookup gives
 * no usable answer. Both ways demand an exact match of both ends and treat a socket without an
 * inode as having no owner.
 */
#include "native_host/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velloran::native_host {
namespace {

enum class Lookup { found, absent, unavailable };

// One exact lookup over a sock_diag netlink socket. `absent` only when the kernel answered and
// had no such socket (or one without an inode); `unavailable` when the lookup itself failed.
Lookup ask_kernel(TcpEnd local, TcpEnd remote, SocketOwner& owner) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Lookup::unavailable;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // TcpEnd holds host byte order, while the request carries ports and addresses in network order.
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  request.body.id.idiag_src[0] = htonl(local.address);
  request.body.id.idiag_dst[0] = htonl(remote.address);
  // No cookie is known for the socket, so it is identified by its two ends alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;

  // Stays like this when the send falls short, no answer comes within a second or the answer has
  // another form; each of these leads to the table.
  Lookup result = Lookup::unavailable;
  // Aligned because the received bytes are read in place as an nlmsghdr.
  alignas(nlmsghdr) char buffer[8192];
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    pollfd p{fd, POLLIN, 0};
    ssize_t n = -1;
    if (::poll(&p, 1, 1000) == 1) n = ::recv(fd, buffer, sizeof buffer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    // The length is checked before any header field is used, and the payload size again before the
    // message is read as inet_diag_msg.
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n))) {
      if (header->nlmsg_type == NLMSG_ERROR &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // No socket by that pair, or no TCP handler in this kernel: both say ENOENT, so the
        // table is read instead.
        result = Lookup::unavailable;
      } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                 header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // A lookup that finds no connection may answer with a listener on the same port: only
        // the exact pair counts.
        const bool same = msg->id.idiag_sport == request.body.id.idiag_sport &&
                          msg->id.idiag_dport == request.body.id.idiag_dport &&
                          msg->id.idiag_src[0] == request.body.id.idiag_src[0] &&
                          msg->id.idiag_dst[0] == request.body.id.idiag_dst[0];
        // The inode is what a caller matches against a process's descriptors, so a socket with
        // inode 0 cannot be traced to one.
        if (same && msg->idiag_inode != 0) {
          owner.uid = msg->idiag_uid;
          owner.inode = msg->idiag_inode;
          result = Lookup::found;
        } else {
          result = Lookup::absent;
        }
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::optional<SocketOwner> tcp_socket_owner_from_table(TcpEnd local, TcpEnd remote) {
  char want_local[16], want_remote[16];
  std::snprintf(want_local, sizeof want_local, "%08X:%04X", static_cast<unsigned>(htonl(local.address)),
                static_cast<unsigned>(local.port));
  std::snprintf(want_remote, sizeof want_remote, "%08X:%04X", static_cast<unsigned>(htonl(remote.address)),
                static_cast<unsigned>(remote.port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, timeout;
    unsigned long long uid = 0, inode = 0;
    // Ten columns separated by white space, with the inode last; the two queue sizes are joined by
    // a colon and count as one, as does the timer pair. A row that does not parse is skipped.
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (local_text != want_local || remote_text != want_remote) continue;
    // The first row with this pair decides, so later rows are not searched for an inode.
    if (inode == 0) return std::nullopt;
    return SocketOwner{static_cast<uid_t>(uid), inode};
  }
  return std::nullopt;
}

std::optional<SocketOwner> tcp_socket_owner(TcpEnd local, TcpEnd remote) {
  SocketOwner owner;
  switch (ask_kernel(local, remote, owner)) {
    case Lookup::found:
      return owner;
    // The kernel has answered, so the table is not asked for a second opinion.
    case Lookup::absent:
      return std::nullopt;
    case Lookup::unavailable:
      break;
  }
  // If the table cannot be opened, no row is read and the result is empty, which
  // listener_belongs_to takes as a refusal.
  return tcp_socket_owner_from_table(local, remote);
}

}  // namespace velloran::native_host
