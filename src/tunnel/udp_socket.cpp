/*
 * Opens and binds UDP sockets, reads back the port the kernel gave them, and wraps descriptors for
 * the loop. open_udp_socket hands ownership to its caller, while UdpSocket and UdpSockets keep
 * plain ints, so the owner must outlive them. Offloads are settled once, when a wrapper is built,
 * and any_coalesces sums up the result.
 */
#include "tunnel/udp_socket.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include "base/os_error.hpp"
#include "base/socket_mark.hpp"

namespace ostrel {

Result<UniqueFd> open_udp_socket(std::uint16_t listen_port, int family) {
  // Every family other than AF_INET6 gets an IPv4 socket.
  const bool v6 = family == AF_INET6;
  UniqueFd sock(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(last_os_error_text());
  // The kill switch lets out only marked packets; without the capability to
  // mark, the socket serves as before (see base/socket_mark.hpp).
  (void)mark_own_socket(sock.get());
  const SocketAddress any =
      v6 ? SocketAddress::ipv6({}, listen_port) : SocketAddress::ipv4({0, 0, 0, 0}, listen_port);
  // The error text is built before sock is destroyed, so closing the descriptor cannot change it.
  if (::bind(sock.get(), any.sockaddr_ptr(), any.length) != 0) return fail(last_os_error_text());
  int on = 1;
  (void)::ioctl(sock.get(), FIONBIO, &on);
  return sock;
}

std::optional<std::uint16_t> bound_port(int fd) {
  // sockaddr_storage is large enough for either family; ss_family then tells which view is valid.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  if (local.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  return std::nullopt;
}

// The && keeps a disabled offload from being tried on the descriptor at all.
UdpSocket::UdpSocket(int fd, std::size_t datagram_room, const SocketOffloads& offloads)
    : fd_(fd),
      datagram_room_(datagram_room),
      coalesces_(offloads.coalescing && offload::enable_udp_gro(fd)),
      sender_{.segmentation = offloads.segmentation && offload::probe_udp_segmentation(fd)},
      out_(kBatchSize, kBatchSize * datagram_room) {}

UdpSockets::UdpSockets(std::span<const int> fds, std::size_t datagram_room,
                       const SocketOffloads& offloads) {
  for (const int fd : fds) {
    // find sees the sockets added so far, so {5, -1, 5} yields one socket.
    if (fd < 0 || find(fd) != nullptr) continue;
    sockets_.push_back(std::make_unique<UdpSocket>(fd, datagram_room, offloads));
  }
}

bool UdpSockets::any_coalesces() const {
  return std::any_of(sockets_.begin(), sockets_.end(),
                     [](const auto& socket) { return socket->coalesces(); });
}

}  // namespace ostrel
