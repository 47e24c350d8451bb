// UDP segmentation offload on send (UDP_SEGMENT: one sendmsg carries a run
// of equal-size datagrams to one destination, the kernel cuts it) and
// receive offload (UDP_GRO: one recvmsg may return several datagrams of one
// sender glued together, with their size in a control message).
//
//   UdpSender sender{.segmentation = probe_udp_segmentation(sock)};
//   send_segmented(sock, datagrams, {&server.endpoint, 1}, sender);  // iovecs
//
//   const bool gro = enable_udp_gro(sock);
//   Received r = receive_segmented(sock, buffer);               // one recvmsg
//   for (std::size_t i = 0; i < r.count(); ++i) handle(r.datagram(buffer, i), r.source);
//
// A kernel that refuses UDP_SEGMENT when it is used (EIO from a device
// without checksum offload, EINVAL on a socket without UDP checksums) turns
// segmentation off in the sender for good and the run goes out datagram by
// datagram; a run refused because its destination is unusable leaves
// segmentation on.
#pragma once

#include <cstdint>
#include <span>
#include <sys/socket.h>
#include <sys/uio.h>

#include "base/socket_address.hpp"

namespace ostrel::offload {

// The kernel's limits for one UDP_SEGMENT send: segments, and payload bytes
// (IPv4's largest datagram payload).
inline constexpr std::size_t kMaxGsoSegments = 64;
inline constexpr std::size_t kMaxGsoBytes = 65507;

// getsockopt(UDP_SEGMENT) answers on kernels that know it.
bool probe_udp_segmentation(int sock);

// setsockopt(UDP_GRO, 1); false when the kernel refuses.
bool enable_udp_gro(int sock);

// How many datagrams from the front of the list one UDP_SEGMENT send can
// carry: all as long as the first except the last, which may be shorter,
// within the limits above. At least 1 for a non-empty list.
std::size_t gso_run_length(std::span<const iovec> datagrams);

struct UdpSender {
  bool segmentation = false;          // UDP_SEGMENT in use
  std::uint64_t segmented_sends = 0;  // sends that carried more than one datagram
};

// Sends every datagram to its destination with as few system calls as the
// sender's offloads allow (sendmmsg, each message a GSO run to one
// destination or a single datagram). destinations: one per datagram, or a
// single one for all.
// Send errors are ignored as on the plain path: a full socket buffer drops
// the rest, any other error drops one message. Returns the datagrams the
// kernel accepted; when `refused` has an entry per datagram, each dropped
// one is marked there (and the others cleared).
std::size_t send_segmented(int sock, std::span<const iovec> datagrams,
                           std::span<const SocketAddress> destinations, UdpSender& sender,
                           std::span<bool> refused = {});

// Room for the UDP_GRO control message of one receive.
inline constexpr std::size_t kGroControlSize = CMSG_SPACE(sizeof(int));

// The segment size a receive reported through UDP_GRO, 0 when none.
std::uint16_t gro_segment_size(const msghdr& message);

// One receive: `length` bytes from `source`, made of datagrams of
// `segment_size` bytes (the last possibly shorter) when segment_size is
// not 0, otherwise one datagram.
struct Received {
  bool received = false;
  std::size_t length = 0;
  std::uint16_t segment_size = 0;
  SocketAddress source;

  std::size_t count() const {
    if (!received) return 0;
    if (segment_size == 0 || length == 0) return 1;
    return (length + segment_size - 1) / segment_size;
  }
  std::span<const std::uint8_t> datagram(std::span<const std::uint8_t> buffer, std::size_t i) const {
    if (segment_size == 0) return buffer.first(length);
    const std::size_t start = i * segment_size;
    return buffer.subspan(start, std::min<std::size_t>(segment_size, length - start));
  }
};

// A non-blocking recvmsg into the buffer; nothing (received false) when no
// datagram waited or the receive failed. The buffer should hold 65535 bytes
// so that a coalesced receive is never cut.
Received receive_segmented(int sock, std::span<std::uint8_t> buffer);

}  // namespace ostrel::offload
