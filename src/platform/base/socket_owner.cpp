/*
 * Asks the kernel which user owns the far end of a connected TCP socket. tcp_peer_owner reads both
 * endpoints and builds one SOCK_DIAG_BY_FAMILY request whose id is the connection seen from the
 * peer's side, with put_address filling each half. It sends the request on a fresh netlink socket
 * and reads replies until a message carrying its sequence number settles the answer: a diagnostics
 * message gives the uid, an error message its errno, and the end of the dump ENOENT.
 */
#include "platform/base/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/unique_fd.h"

namespace quvo::platform {

namespace {

// Copies the address and port of `a` into a diagnostics socket id half (both stay in network order).
bool put_address(const sockaddr_storage& a, __be32 (&address)[4], __be16& port) {
  // Only IPv4 and IPv6 fit. For IPv4 just the first four bytes of the 16-byte array are written;
  // the rest keep the zeros of the value-initialised request.
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    std::memcpy(address, &v4.sin_addr, sizeof v4.sin_addr);
    port = v4.sin_port;
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
    port = v6.sin6_port;
    return true;
  }
  return false;
}

}  // namespace

std::expected<uid_t, int> tcp_peer_owner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::unexpected(errno);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::unexpected(errno);
  // The request names one family for both ends, so two different families cannot be asked about.
  if (local.ss_family != peer.ss_family) return std::unexpected(EAFNOSUPPORT);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<__u8>(peer.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the connection matches whatever TCP state it is in.
  request.body.idiag_states = ~0u;
  // The peer socket, seen from its own side: its address is the source, ours the destination.
  if (!put_address(peer, request.body.id.idiag_src, request.body.id.idiag_sport) ||
      !put_address(local, request.body.id.idiag_dst, request.body.id.idiag_dport))
    return std::unexpected(EAFNOSUPPORT);
  // With no cookie, the kernel finds the socket by addresses and ports alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::unexpected(errno);
  // The kernel answers at once; the limit only guards against a reply that never comes.
  const timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    // A short send counts as failure (EIO); only an interrupted send is retried.
    if (sent == static_cast<ssize_t>(sizeof request)) break;
    if (sent < 0 && errno == EINTR) continue;
    return std::unexpected(sent < 0 ? errno : EIO);
  }
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    // If no reply comes within the one-second limit, recv fails with EAGAIN or EWOULDBLOCK and
    // that errno is returned. A reply holding no message for this request leads to another recv.
    const ssize_t got = ::recv(diag.get(), reply, sizeof reply, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    auto remaining = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel stores a negated errno in nlmsgerr; a zero or positive value becomes EIO.
        return std::unexpected(error->error < 0 ? -error->error : EIO);
      }
      // The length check keeps idiag_uid from being read past the end of a truncated message.
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      if (h->nlmsg_type == NLMSG_DONE) return std::unexpected(ENOENT);
    }
  }
}

}  // namespace quvo::platform
