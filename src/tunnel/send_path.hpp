// The send path: packets read from the TUN interface, encrypted by the peer
// that routes them, out in batches on that peer's socket.
//
//   SendPath send(tun, peers, sockets, sizes);
//   send.tun_step();                        // one batch of TUN packets
//   std::span<std::uint8_t> room = send.room(socket);   // any datagram to a socket
//   socket.commit(length, to, kNoPacket);
//   send.flush();                           // the end of a wake-up
//
// A packet goes to the link whose allowed prefixes hold its destination when
// that link has an endpoint, a socket and a session (the link starts a
// handshake otherwise); everything else goes to the table's server, which
// takes whatever has no direct path. A datagram the kernel refuses on a
// link's socket takes its packet through the server instead; nothing goes
// both ways.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/engine.hpp"
#include "offload/tun_io.hpp"
#include "tunnel/batch_io.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/udp_socket.hpp"

namespace ostrel {

struct TunDevice;

// What a WireGuard data message adds to a packet: header, tag, and padding.
inline constexpr std::size_t kDatagramOverhead = engine::kDataOverhead + engine::kPaddingMultiple - 1;
// Room for the handshake and cookie messages, the largest of them 148 bytes.
inline constexpr std::size_t kHandshakeRoom = 256;

// The sizes that bound the data plane's batches, from the device's MTU: no
// packet read from it is longer, so no datagram made from one is longer
// than `datagram`. Received datagrams may be longer (a peer with a larger
// MTU), up to kReceiveRoom; their packets are delivered all the same.
struct BatchSizes {
  std::size_t packet;
  std::size_t datagram;

  explicit BatchSizes(std::uint32_t mtu)
      : packet(mtu),
        datagram(std::max(packet_footprint(packet + kDatagramOverhead), kHandshakeRoom)) {}
};

// Moves an engine result's bytes to the start of room (the engine writes at
// the start of its output already; this keeps that an assumption, not a rule).
std::size_t place(const engine::EngineResult& r, std::span<std::uint8_t> room);

class SendPath {
 public:
  SendPath(const TunDevice& tun, PeerTable& peers, const UdpSockets& sockets, BatchSizes sizes);

  // Up to one batch of TUN packets (takes the lock).
  void tun_step();
  // Segments of a super-packet read from the TUN device still wait in the
  // reader, where no wait on the descriptor can see them.
  bool tun_pending() const { return tun_reader_.pending(); }

  // The socket the peer sends on; null when it has none the loop serves.
  UdpSocket* socket_of(const Peer& peer) const { return sockets_.find(peer.socket); }
  // Room for one datagram on the socket, sending its batch first when full
  // (under the lock).
  std::span<std::uint8_t> room(UdpSocket& socket) {
    if (!socket.fits()) send(socket);
    return socket.room();
  }

  // The end of a wake-up: everything batched goes out (takes the lock).
  void flush();

 private:
  void send_packet(std::size_t slot);
  void send_through_server(std::span<const std::uint8_t> packet);
  void send(UdpSocket& socket);
  // Every socket but the server's: the direct paths, sent while tun_in_
  // still holds the packets of datagrams the kernel may refuse.
  void send_direct();

  PeerTable& peers_;
  Peer& server_;
  const UdpSockets& sockets_;
  UdpSocket* server_socket_;
  const BatchSizes sizes_;
  // Sized to the packets one wake-up reads, so a busy tunnel keeps little memory.
  PacketBatch tun_in_;
  // TUN reads handed out one segment per slot (offload/).
  offload::TunReader tun_reader_;
};

}  // namespace ostrel
