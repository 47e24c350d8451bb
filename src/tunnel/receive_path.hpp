// The receive path: datagrams from a socket, each to the peer it is for,
// decrypted into packets for the TUN interface; handshake answers and
// cookie replies back out through the send path's batches.
//
//   ReceivePath receive(tun, tun_coalescing, peers, send, sockets, sizes);
//   receive.step(socket);     // up to one batch of receives from the socket
//   receive.flush();          // the end of a wake-up: packets to the TUN interface
//
// On a socket that is one peer's alone (the server's), every datagram goes
// to that peer, and answers to its fixed endpoint; on a shared one (the
// links'), a datagram goes to the peer its receiver index or (for an
// initiation) its sender's key names, answers to where it came from, and a
// delivered packet (from a source the peer may use) teaches a roaming peer
// its endpoint. Every initiation passes the table's gate first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/handshake_gate.hpp"
#include "offload/tun_io.hpp"
#include "tunnel/batch_io.hpp"
#include "tunnel/peer_table.hpp"
#include "tunnel/send_path.hpp"
#include "tunnel/udp_socket.hpp"

namespace ostrel {

struct TunDevice;

class ReceivePath {
 public:
  ReceivePath(const TunDevice& tun, bool tun_coalescing, PeerTable& peers, SendPath& send,
              const UdpSockets& sockets, BatchSizes sizes);

  // Up to kBatchSize receives from the socket (takes the lock).
  void step(UdpSocket& socket);
  // Every packet decrypted so far to the TUN interface.
  void flush() { write_tun_batch(tun_writer_, tun_out_); }

 private:
  void datagram(UdpSocket& socket, Peer* sole, std::span<const std::uint8_t> datagram,
                const SocketAddress& source);
  bool passes_gate(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                   std::optional<engine::CookieReplyMessage>& reply, bool& proven);
  std::span<std::uint8_t> tun_room(std::size_t datagram);

  PeerTable& peers_;
  SendPath& send_;
  const BatchSizes sizes_;
  // Receives per recvmmsg call: few on sockets with UDP_GRO (each may fill
  // 64 KiB), a whole batch without.
  const std::size_t receive_slots_;
  PacketBatch datagrams_in_;
  PacketBatch tun_out_;
  // TUN writes with merged TCP segments (offload/).
  offload::TunWriter tun_writer_;
};

}  // namespace ostrel
