// The socket layer: opening the data plane's UDP sockets, and one socket as
// the loop uses it, with its outgoing batch and its offloads (UDP_SEGMENT
// runs out, UDP_GRO runs in).
//
//   UniqueFd fd = *open_udp_socket(0);                // non-blocking, 0.0.0.0:port
//   UdpSocket socket(fd.get(), datagram_room, offloads);
//   if (!socket.fits()) socket.send(on_refused);      // or room() through the send path
//   socket.commit(length, destination, origin);       // origin: the TUN packet, or kNoPacket
//   socket.send([](std::size_t origin) { ... });      // sendmmsg; refused packets back
//   receive_datagrams(socket.fd(), batch);            // tunnel/batch_io
//
// The descriptors belong to whoever opened them (the connection's guards);
// peers name the socket they send on (Peer::socket), and the loop serves the
// list it is given without knowing what each socket is for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <vector>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "base/unique_fd.hpp"
#include "offload/udp_offload.hpp"
#include "tunnel/batch_io.hpp"

namespace ostrel {

// A non-blocking UDP socket bound to 0.0.0.0:{listen_port} (0: the kernel
// picks), or [::]:{listen_port} for an IPv6 server endpoint (family
// AF_INET6), carrying ostrel's own mark when the process may set it
// (base/socket_mark.hpp: the kill switch lets out only marked packets). The
// error is the system's description of the failure.
Result<UniqueFd> open_udp_socket(std::uint16_t listen_port, int family = AF_INET);

// The local port a socket is bound to; none when the system cannot say.
std::optional<std::uint16_t> bound_port(int fd);

// A datagram that was made from no TUN packet.
inline constexpr std::size_t kNoPacket = ~std::size_t{0};

// Which offloads a socket may use; each is probed and left off, silently,
// when the kernel refuses it.
struct SocketOffloads {
  bool segmentation = true;  // UDP_SEGMENT
  bool coalescing = true;    // UDP_GRO
};

class UdpSocket {
 public:
  // datagram_room: the largest datagram the send path makes; the outgoing
  // batch holds kBatchSize of them.
  UdpSocket(int fd, std::size_t datagram_room, const SocketOffloads& offloads);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  // Whether the kernel took UDP_GRO: receives may hold runs of datagrams.
  bool coalesces() const { return coalesces_; }

  // Whether one more datagram fits the outgoing batch.
  bool fits() const { return out_.fits(datagram_room_); }
  bool empty() const { return out_.empty(); }
  // The free storage of the outgoing batch; only when fits().
  std::span<std::uint8_t> room() { return out_.room(); }
  // Takes the first length bytes of room() as a datagram to `to`. origin:
  // the slot of the TUN packet it carries (which goes another way if the
  // kernel refuses the datagram), or kNoPacket.
  void commit(std::size_t length, const SocketAddress& to, std::size_t origin) {
    origin_[out_.size()] = origin;
    carries_packets_ = carries_packets_ || origin != kNoPacket;
    out_.commit(length, to);
  }

  // Sends the outgoing batch and empties it; then on_refused(origin) for
  // every refused datagram that carried a TUN packet.
  template <class OnRefused>
  void send(OnRefused&& on_refused) {
    if (out_.empty()) return;
    const std::size_t count = out_.size();
    if (!carries_packets_) {
      send_datagrams(fd_, out_, sender_);
      return;
    }
    carries_packets_ = false;
    send_datagrams(fd_, out_, sender_, refused_);
    for (std::size_t i = 0; i < count; ++i) {
      if (refused_[i] && origin_[i] != kNoPacket) on_refused(origin_[i]);
    }
  }

 private:
  int fd_;
  std::size_t datagram_room_;
  bool coalesces_;
  offload::UdpSender sender_;
  PacketBatch out_;
  // For each datagram in out_: the TUN packet it carries, or kNoPacket.
  std::array<std::size_t, kBatchSize> origin_{};
  std::array<bool, kBatchSize> refused_{};
  bool carries_packets_ = false;
};

// The sockets of one run of the loop, in the order it serves them.
class UdpSockets {
 public:
  // Every descriptor that is not -1, each once.
  UdpSockets(std::span<const int> fds, std::size_t datagram_room, const SocketOffloads& offloads);

  // The socket with this descriptor; null when the loop does not serve it.
  UdpSocket* find(int fd) const {
    for (const auto& socket : sockets_)
      if (socket->fd() == fd) return socket.get();
    return nullptr;
  }
  bool any_coalesces() const;
  auto begin() const { return sockets_.begin(); }
  auto end() const { return sockets_.end(); }

 private:
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
};

}  // namespace ostrel
