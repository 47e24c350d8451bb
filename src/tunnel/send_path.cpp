#include "tunnel/send_path.hpp"

#include <cstring>
#include <mutex>

#include "base/ip_prefix.hpp"
#include "tun/tun.hpp"

namespace ostrel {
namespace {

using engine::EngineResult;
using engine::ResultKind;

std::uint32_t ipv4_destination(std::span<const std::uint8_t> packet) {
  return ipv4_to_u32(packet.subspan<16, 4>());
}

}  // namespace

std::size_t place(const EngineResult& r, std::span<std::uint8_t> room) {
  if (r.data.data() != room.data()) std::memmove(room.data(), r.data.data(), r.data.size());
  return r.data.size();
}

SendPath::SendPath(const TunDevice& tun, PeerTable& peers, const UdpSockets& sockets, BatchSizes sizes)
    : peers_(peers),
      server_(*peers.server),
      sockets_(sockets),
      server_socket_(sockets.find(peers.server->socket)),
      sizes_(sizes),
      tun_in_(kBatchSize, kBatchSize * packet_footprint(sizes.packet)),
      tun_reader_(tun) {}

void SendPath::tun_step() {
  read_tun_batch(tun_reader_, tun_in_, sizes_.packet);
  std::lock_guard guard(peers_.lock);
  for (std::size_t i = 0; i < tun_in_.size(); ++i) send_packet(i);
  send_direct();
  tun_in_.clear();
}

// A link with an endpoint and a session takes the packet; one without a
// session is asked for a handshake, and the packet goes through the server
// meanwhile (queued in neither, so it arrives once).
void SendPath::send_packet(std::size_t slot) {
  const std::span<const std::uint8_t> packet = tun_in_.packet(slot);
  if (!peers_.links.empty() && packet.size() >= 20 && (packet[0] >> 4) == 4) {
    Peer* link = route_ipv4(peers_, ipv4_destination(packet));
    UdpSocket* socket = link != nullptr && link->endpoint ? socket_of(*link) : nullptr;
    if (socket != nullptr) {
      const std::span<std::uint8_t> out = room(*socket);
      const bool ready = link->instance.ready();
      const EngineResult r = ready ? EngineCall(peers_, *link)->encapsulate(packet, out)
                                   : EngineCall(peers_, *link)->initiate(out);
      if (r.kind == ResultKind::Transmit)
        socket->commit(place(r, out), *link->endpoint, ready ? slot : kNoPacket);
      if (ready && r.kind == ResultKind::Transmit) {
        link->traffic->tx.fetch_add(r.data.size());
        return;
      }
    }
  }
  send_through_server(packet);
}

// The datagram is counted in the server's traffic.
void SendPath::send_through_server(std::span<const std::uint8_t> packet) {
  if (server_socket_ == nullptr) return;
  const std::span<std::uint8_t> out = room(*server_socket_);
  const EngineResult r = EngineCall(peers_, server_)->encapsulate(packet, out);
  if (r.kind != ResultKind::Transmit) return;
  server_socket_->commit(place(r, out), *server_.endpoint, kNoPacket);
  server_.traffic->tx.fetch_add(r.data.size());
}

void SendPath::send(UdpSocket& socket) {
  socket.send([this](std::size_t origin) { send_through_server(tun_in_.packet(origin)); });
}

void SendPath::send_direct() {
  for (const auto& socket : sockets_) {
    if (socket.get() != server_socket_) send(*socket);
  }
}

void SendPath::flush() {
  {
    std::lock_guard guard(peers_.lock);
    send_direct();  // a refused datagram could still add to the server's
  }
  // The server's datagrams carry no packet to send another way: no engine
  // call, so no lock.
  if (server_socket_ != nullptr) server_socket_->send([](std::size_t) {});
}

}  // namespace ostrel
